#!/bin/sh
# The one-frame case inside a patch loop, as `plughost patch` runs it: for
# each deliverable, INSTANCES instances whose OUT comes back into their own
# upRESET one frame late (bench/make_loop_patch.py), noise on their other
# inputs, so that the host calls each of them once per frame. Callgrind counts
# the instructions of the tool and its isolated child, in all and inside the
# modules' processSamples, at two lengths, with --no-sleep; the differences
# leave out loading and opening. Per call: the module's, the host's
# (everything else per frame: the stretches, the noise, the delayed wire, the
# call itself, the block's bookkeeping), and the plain loop's at one frame on
# noise, as bench/callgrind.sh counts it (the same rule, called through a
# pointer from its shared library). Prints module/plain and host/module, and
# how much of the host's count is the noise sources' rendering, which a loop
# fed by other modules or constants would not pay.
#   bench/loop_bench.sh [INSTANCES]    default: 100
set -eu
cd "$(dirname "$0")/.."
instances=${1:-100}
case $instances in
'' | *[!0-9]* | 0*) echo "loop_bench.sh: INSTANCES must be a whole number from 1 (got '$instances')" >&2; exit 2 ;;
esac
cmake --preset linux32 >/dev/null
cmake --build --preset linux32 --target plughost ombrel_latch kestrine kestrine_n ps_kestrine_n latch_count >/dev/null
command -v valgrind >/dev/null || { echo "loop_bench.sh: valgrind is missing (scripts/setup.sh installs it)" >&2; exit 1; }

plughost=$PWD/dist/linux32/plughost
driver=build/linux32/bench/latch_count
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. bench/instructions.sh
short=640
long=$((short + 64 * 40))
calls=$((instances * (long - short)))
plainCalls=20000

# The loop must run one frame per call, or the figures are not of this case.
oneFramePerCall() {
    "$plughost" patch "$1" --frames "$short" --block 64 --no-sleep --json >"$scratch/summary.json"
    python3 -c 'import json, sys
frames = int(sys.argv[2])
bad = [i["name"] for i in json.load(open(sys.argv[1]))["instances"] if i["calls"] != frames or i["framesProcessed"] != frames]
sys.exit(f"loop_bench.sh: not one call per frame: {bad[0]}" if bad else 0)' "$scratch/summary.json" "$short"
}

# plainPerCall CLASS: the plain loop's instructions per call at one frame, on noise
plainPerCall() {
    driver_instructions "$1" naive noise 1 "$plainCalls" | awk -v calls="$plainCalls" '{ printf "%.1f", $1 / calls }'
}

echo "one-frame loops, $instances instances each, blocks of 64, --no-sleep;" \
    "callgrind at $short and $long frames: $calls more calls; instructions per call"
echo
printf '| %-11s | %6s | %4s | %12s | %5s | %12s | %11s | %24s |\n' \
    deliverable module host "host sources" plain module/plain host/module "host less sources/module"
echo '|-------------|--------|------|--------------|-------|--------------|-------------|--------------------------|'
routines="processSamples Source::render("
# measure CLASS LIBRARY [fixed]: one row
measure() {
    python3 bench/make_loop_patch.py "$PWD/dist/linux32/$2" "$instances" ${3:-} >"$scratch/loops.json"
    oneFramePerCall "$scratch/loops.json"
    # assigned first, so that a failed count stops the script
    before=$(patch_instructions "$scratch/loops.json" --frames $short --block 64 --no-sleep)
    after=$(patch_instructions "$scratch/loops.json" --frames $long --block 64 --no-sleep)
    plain=$(plainPerCall "$1")
    set -- "$1" $before $after
    [ "$6" -gt "$3" ] && [ "$7" -gt "$4" ] && [ "${plain%.*}" -gt 0 ] ||
        { echo "loop_bench.sh: $1: no module call, source or plain loop counted" >&2; exit 1; }
    awk -v class="$1" -v all=$(($5 - $2)) -v module=$(($6 - $3)) -v sources=$(($7 - $4)) -v calls="$calls" \
        -v plain="$plain" 'BEGIN {
        host = all - module
        printf "| %-11s | %6.1f | %4.0f | %12.0f | %5.1f | %12.2f | %11.2f | %24.2f |\n", class, module / calls,
            host / calls, sources / calls, plain, module / calls / plain, host / module, (host - sources) / module }'
}
measure OmbrelLatch "Ombrel Latch.sem" fixed
measure Kestrine Kestrine.sem
measure KestrineN KestrineN.sem
measure pSKestrineN pSKestrineN.sem
echo
echo "host: everything but the module's processSamples; host sources: of it, rendering the noise (one or two inputs)"
echo "plain: bench/callgrind.sh's count at one frame, upRESET on noise where the loop feeds it OUT"
