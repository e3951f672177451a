#!/bin/sh
# Two figures of the plughost tool, each with /usr/bin/time -v:
#  - peak memory of a long run with all three outputs (CSV, WAV, SVG), at
#    3,000,000 and 30,000,000 frames: it must not grow with --frames. The
#    figure covers the isolated child that runs the module;
#  - peak memory of a run of a module that reports its state on every sample,
#    at the same lengths: what the summary keeps is bounded, all is counted;
#  - the time validate takes on a module that hangs, with the default timeout.
# The outputs go to a scratch folder (30,000,000 frames of CSV are about
# 1.3 GB) that is removed afterwards.
#   bench/plughost_limits.sh [FRAMES...]
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux32 >/dev/null
cmake --build --preset linux32 --target plughost fixture_hangs fixture_requests_every_sample >/dev/null
[ -x /usr/bin/time ] || apt-get install -y time >/dev/null

plughost=dist/linux32/plughost
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

lengths=${*:-3000000 30000000}
for n in $lengths; do
    /usr/bin/time -v "$plughost" run dist/linux32/KestrineN.sem --frames "$n" \
        -i upSET=noise:seed=1 -i upRESET=noise:seed=2 \
        --csv "$scratch/run.csv" -o "$scratch/run.wav" --plot "$scratch/run.svg" \
        >/dev/null 2>"$scratch/time.txt"
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$scratch/time.txt")
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$scratch/time.txt")
    echo "run, $n frames, CSV+WAV+SVG: peak memory $rss kB, $wall"
    /usr/bin/time -v "$plughost" run build/linux32/tests/fixtures/requests_every_sample.sem --frames "$n" \
        >/dev/null 2>"$scratch/time.txt"
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$scratch/time.txt")
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$scratch/time.txt")
    echo "run, $n frames, a state report on every sample: peak memory $rss kB, $wall"
done

/usr/bin/time -v "$plughost" validate build/linux32/tests/fixtures/hangs.sem >"$scratch/validate.txt" 2>"$scratch/time.txt" || true
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$scratch/time.txt")
echo "validate on a module that hangs, default timeout: $wall ($(tail -1 "$scratch/validate.txt"))"
