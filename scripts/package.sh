#!/usr/bin/env bash
# Makes the packages with CPack into dist/ (the win32 zip a user downloads and
# the linux32 archive beside it), from the builds that scripts/build.sh left,
# and checks each as a user unpacks it: exactly the files it must hold (the
# example patches in examples/ among them), and SHA256SUMS covering every
# other file and verifying with sha256sum -c.
set -euo pipefail
cd "$(dirname "$0")/.."
# The version in the packages' names is the one the tool reports ("plughost 1.0.0 (linux32)").
version=$(dist/linux32/plughost --version | cut -d' ' -f2)
# The deliverables' names as the build lists them, one a line.
mapfile -t modules <build/linux32/deliverables.txt
examples=()
for file in examples/*.json examples/README.md; do examples+=("$file"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {  # check ARCHIVE TOOL
    local archive=$1 tool=$2 folder expected actual
    [ -f "$archive" ] || { echo "package.sh: $archive was not made" >&2; return 1; }
    folder=$(basename "$archive" | sed -E 's/\.(zip|tar\.gz)$//')
    echo "== $archive"
    cmake -E tar tvf "$archive"
    rm -rf "${work:?}"/*
    (cd "$work" && cmake -E tar xf "$OLDPWD/$archive")
    expected=$(printf '%s\n' "${modules[@]}" "$tool" patch.schema.json Guide.html README.txt SHA256SUMS \
        "${examples[@]}" | sort)
    actual=$(cd "$work/$folder" && find . -type f | sed 's|^\./||' | sort)
    if [ "$actual" != "$expected" ]; then
        echo "package.sh: $archive holds:" $actual >&2
        return 1
    fi
    [ "$(wc -l <"$work/$folder/SHA256SUMS")" -eq $((${#modules[@]} + ${#examples[@]} + 4)) ] ||
        { echo "package.sh: SHA256SUMS does not cover every file" >&2; return 1; }
    (cd "$work/$folder" && sha256sum -c --quiet SHA256SUMS) ||
        { echo "package.sh: checksums in $archive do not verify" >&2; return 1; }
    echo "$archive: ${#modules[@]} modules, $tool, patch.schema.json, ${#examples[@]} files in examples/, Guide.html, README.txt; SHA256SUMS verifies"
}

for preset in win32 linux32; do
    cpack --preset "$preset" >/dev/null
done
check "dist/flipflops-$version-win32.zip" plughost.exe
check "dist/flipflops-$version-linux32.tar.gz" plughost
