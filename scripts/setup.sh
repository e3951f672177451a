#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root or through
# sudo. Safe to run again: it only does what is still missing.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    exec sudo -E "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive

packages=(
    cmake ninja-build pkg-config g++ g++-multilib g++-mingw-w64-i686
    clang libclang-rt-14-dev valgrind
    doctest-dev libcli11-dev nlohmann-json3-dev libboost-dev libxml2-utils python3 python3-jsonschema time
    wine wine32:i386
    libsndfile1-dev:i386 libbenchmark-dev:i386 libc6-dbg:i386
    chromium
)

missing() {
    local wanted=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || wanted+=("$p")
    done
    echo "${wanted[@]:-}"
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    apt-get update -qq
fi
todo=$(missing "${packages[@]}")
if [ -n "$todo" ]; then
    echo "setup: installing $todo"
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $todo >/dev/null
fi

# Adds bookworm-backports to the machine's own Debian source entry, keeping
# its address: the Suites line of a deb822 stanza that lists bookworm, or a
# copy of a one-line "deb ... bookworm ..." entry. Nothing else is touched.
add_backports_suite() {
    local file
    grep -rqsw 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        if grep -qE '^Suites:(.* )?bookworm( |$)' "$file"; then
            sed -i -E '/^Suites:(.* )?bookworm( |$)/{s/$/ bookworm-backports/;:a;n;ba}' "$file"
            return 0
        fi
    done
    file=/etc/apt/sources.list
    if [ -f "$file" ] && grep -qE '^deb[[:space:]]+[^#]*[[:space:]]bookworm[[:space:]]' "$file"; then
        grep -m1 -E '^deb[[:space:]]+[^#]*[[:space:]]bookworm[[:space:]]' "$file" \
            | sed -E 's/[[:space:]]bookworm[[:space:]]/ bookworm-backports /' >>"$file"
        return 0
    fi
    echo "setup: no Debian bookworm source entry to add backports to" >&2
    return 1
}

# Some kernels run no 32-bit programs of their own. There, qemu-user runs
# them through binfmt_misc; Wine needs qemu 8 or later, which Debian 12 has
# in its backports.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'int main(void){return 0;}' > "$probe_dir/probe.c"
gcc -m32 "$probe_dir/probe.c" -o "$probe_dir/probe"
if ! "$probe_dir/probe" 2>/dev/null; then
    echo "setup: this kernel runs no 32-bit programs; running them through qemu-user"
    if ! apt-cache policy qemu-user | grep -q 'Installed: 1:\(8\|9\|1[0-9]\)'; then
        add_backports_suite
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends -t bookworm-backports qemu-user >/dev/null
    fi
    binfmt=/proc/sys/fs/binfmt_misc
    [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
    if [ ! -e "$binfmt/qemu-i386" ]; then
        printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:' > "$binfmt/register"
    fi
    "$probe_dir/probe" || { echo "setup: 32-bit programs still do not run" >&2; exit 1; }
fi
# The page's libraries (embedded into plughost at build) and its browser
# tests' driver: node (Debian's, when the machine has none) and the npm
# packages at the versions each folder's package-lock.json pins, by name.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
for folder in host/tool/page/lib tests/tool/page; do
    # The packages whose installed version is not the pinned one, if any.
    stale=$(node -e '
        const dir = process.argv[1];
        const lock = require(dir + "/package-lock.json").packages;
        const installed = (name) => { try { return require(dir + "/" + name + "/package.json").version; } catch { return ""; } };
        console.log(Object.keys(lock).filter((name) => name && installed(name) !== lock[name].version)
            .map((name) => name.replace(/^node_modules\//, "") + "@" + lock[name].version).join(" "));
    ' "$root/$folder")
    if [ -n "$stale" ]; then
        echo "setup: installing $stale into $folder"
        (cd "$root/$folder" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
done
echo "setup: ready"
