#!/usr/bin/env bash
# The main job: installs what is missing, builds both targets into dist/ and
# runs every deliverable on built-in signals with plughost demo, leaving plots,
# CSV and WAV files in out/ (the shipped win32 files too, under Wine, in
# out/win32/), runs every example patch on both builds (checked with --verify,
# its CSV and plot in out/examples/ and out/win32/examples/, the two CSV files
# the same bytes), then packages both targets into dist/ and checks the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh linux32 win32
echo
echo "== plughost info dist/win32/KestrineN.sem (the shipped file, read by our host)"
dist/linux32/plughost info dist/win32/KestrineN.sem 2>/dev/null || cmake/wine-run.sh "$PWD/build/win32/wineprefix" dist/win32/plughost.exe info dist/win32/KestrineN.sem
echo
echo "== plughost demo (linux32)"
dist/linux32/plughost demo dist/linux32 --out out
echo
echo "== plughost demo (win32, under Wine)"
cmake/wine-run.sh "$PWD/build/win32/wineprefix" dist/win32/plughost.exe demo dist/win32 --out out/win32
echo
echo "== example patches (linux32, then win32 under Wine), run from dist/PLATFORM/examples as packaged"
mkdir -p out/examples out/win32/examples
for patch in examples/*.json; do
    name=$(basename "$patch" .json)
    dist/linux32/plughost patch "dist/linux32/examples/$name.json" --verify
    dist/linux32/plughost patch "dist/linux32/examples/$name.json" \
        --csv "out/examples/$name.csv" --plot "out/examples/$name.svg"
    cmake/wine-run.sh "$PWD/build/win32/wineprefix" dist/win32/plughost.exe patch "dist/win32/examples/$name.json" --verify
    cmake/wine-run.sh "$PWD/build/win32/wineprefix" dist/win32/plughost.exe patch "dist/win32/examples/$name.json" \
        --csv "out/win32/examples/$name.csv" --plot "out/win32/examples/$name.svg"
    cmp "out/examples/$name.csv" "out/win32/examples/$name.csv"
done
echo
echo "== packages"
scripts/package.sh
