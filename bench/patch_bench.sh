#!/bin/sh
# The patch host's three figures, on patches of KestrineN instances that
# bench/make_patch.py writes:
#  1. the host's own cost per module call at 64 frames (buffers, events,
#     stretches, sources, writers) over the module's own processing, for
#     10,000 instances with every input streaming: instructions counted by
#     callgrind (the tool and its isolated child), the whole run against the
#     module's processSamples, at two lengths, so that loading and opening
#     cancel out; and the same in time, the wall time against the time in
#     the instances' calls that the --json summary gives; target at most 1.0;
#  2. 10,000 instances with 90% of their inputs constant: the render time
#     with sleeping and with --no-sleep (the wall time at FRAMES less that
#     of a one-block run, median of RUNS runs each), their CSV compared byte
#     for byte, and the instructions per block of both (callgrind, at two
#     lengths); target: sleeping at least 5 times faster;
#  3. peak memory per instance: the peak resident size (the largest process,
#     the isolated child included) of 10,000 streaming instances less that
#     of 1,000, over the 9,000 between them.
#   bench/patch_bench.sh [RUNS [FRAMES]]    defaults: 5 runs, 48000 frames
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux32 >/dev/null
cmake --build --preset linux32 --target plughost kestrine_n >/dev/null
for tool in /usr/bin/time valgrind; do
    command -v "$tool" >/dev/null || { echo "patch_bench.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

runs=${1:-5}
frames=${2:-48000}
plughost=$PWD/dist/linux32/plughost
library=$PWD/dist/linux32/KestrineN.sem
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 bench/make_patch.py "$library" 10000 0 >"$scratch/streaming.json"
python3 bench/make_patch.py "$library" 10000 90 >"$scratch/mostly-constant.json"
python3 bench/make_patch.py "$library" 1000 0 >"$scratch/streaming-1000.json"

# measured ARGS...: "seconds peak-kB" of one plughost patch run
measured() {
    /usr/bin/time -f "%e %M" -o "$scratch/time.txt" "$plughost" patch "$@" >/dev/null
    cat "$scratch/time.txt"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# median_seconds ARGS...: the median wall time of $runs runs
median_seconds() {
    i=0
    while [ "$i" -lt "$runs" ]; do
        measured "$@" | cut -d' ' -f1
        i=$((i + 1))
    done | median
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== 1. host cost per module call, 10,000 instances, every input streaming, blocks of 64"
. bench/instructions.sh
# instructions PATCH FRAMES [--no-sleep]: "all processSamples step" of a run in blocks of 64
instructions() { patch_instructions "$scratch/$1.json" --frames "$2" --block 64 ${3:-}; }
short=640
long=$((short + 64 * 40))
set -- $(instructions streaming $short --no-sleep) $(instructions streaming $long --no-sleep)
calls=$((10000 * (long - short) / 64))
host=$(( ($4 - $1) - ($5 - $2) ))
module=$(($5 - $2))
echo "callgrind, $short and $long frames: $calls more calls; per call: host $((host / calls)) instructions," \
    "module $((module / calls)); host/module $(ratio "$host" "$module") (target at most 1.0)"

# timing FRAMES: "wall-seconds module-seconds" of a --no-sleep run, the module's
# from the --json summary (time inside each instance's calls, by the host's clock)
timing() {
    /usr/bin/time -f "%e" -o "$scratch/time.txt" "$plughost" patch "$scratch/streaming.json" \
        --frames "$1" --block 64 --no-sleep --json >"$scratch/summary.json"
    echo "$(cat "$scratch/time.txt") $(python3 -c 'import json, sys
print(sum(i["seconds"] for i in json.load(open(sys.argv[1]))["instances"]))' "$scratch/summary.json")"
}
# medians FRAMES: the medians of $runs timings
medians() {
    i=0
    while [ "$i" -lt "$runs" ]; do
        timing "$1" >>"$scratch/timings.$1"
        i=$((i + 1))
    done
    echo "$(cut -d' ' -f1 "$scratch/timings.$1" | median) $(cut -d' ' -f2 "$scratch/timings.$1" | median)"
}
set -- $(medians 64) $(medians "$frames")
calls=$((10000 * (frames - 64) / 64))
awk -v w0="$1" -v m0="$2" -v w1="$3" -v m1="$4" -v calls="$calls" 'BEGIN {
    module = m1 - m0; host = (w1 - w0) - module
    printf "time, 64 and %d frames: per call: host %.0f ns, module %.0f ns; host/module %.2f (medians of %d)\n",
        '"$frames"', host / calls * 1e9, module / calls * 1e9, host / module, '"$runs"' }'

echo
echo "== 2. 10,000 instances, 90% of the inputs constant: sleeping against --no-sleep, $frames frames, blocks of 64"
# rendering [--no-sleep]: prints the wall times, returns in $render the seconds spent past the first block
rendering() {
    whole=$(median_seconds "$scratch/mostly-constant.json" --frames "$frames" --block 64 "$@")
    setup=$(median_seconds "$scratch/mostly-constant.json" --frames 64 --block 64 "$@")
    render=$(awk -v a="$whole" -v b="$setup" 'BEGIN { printf "%.2f", a - b }')
    echo "${1:---sleep}: $whole s in all, $setup s for one block, $render s rendering (medians of $runs)"
    "$plughost" patch "$scratch/mostly-constant.json" --frames "$frames" --block 64 "$@" \
        --csv "$scratch/rendered${1:-}.csv" >/dev/null
}
rendering
sleeping=$render
rendering --no-sleep
cmp -s "$scratch/rendered.csv" "$scratch/rendered--no-sleep.csv" && same="the CSV identical" || same="THE CSV DIFFERS"
echo "time: sleeping renders $(ratio "$render" "$sleeping")x faster (target at least 5), $same"
# The same in instructions, which a busy machine does not change: per block past the first.
set -- $(instructions mostly-constant $short) $(instructions mostly-constant $long) \
    $(instructions mostly-constant $short --no-sleep) $(instructions mostly-constant $long --no-sleep)
blocks=$(((long - short) / 64))
echo "callgrind, $short and $long frames, per block: in all $(( ($4 - $1) / blocks )) instructions sleeping," \
    "$(( (${10} - $7) / blocks )) not, $(ratio $((${10} - $7)) $(($4 - $1)))x fewer;" \
    "in the blocks the host runs $(( ($6 - $3) / blocks )) and $(( (${12} - $9) / blocks )), $(ratio $((${12} - $9)) $(($6 - $3)))x fewer"

echo
echo "== 3. peak memory per instance"
big=$(measured "$scratch/streaming.json" --frames 64 | cut -d' ' -f2)
small=$(measured "$scratch/streaming-1000.json" --frames 64 | cut -d' ' -f2)
echo "peak $big kB with 10,000 instances, $small kB with 1,000:" \
    "$(awk -v a="$big" -v b="$small" 'BEGIN { printf "%.0f", (a - b) * 1024 / 9000 }') bytes per instance"
