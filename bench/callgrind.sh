#!/bin/sh
# Instructions per sample of each class's processEntry, and of the memory
# bound and the naive loop on the same buffers, counted by callgrind in the
# host-like regime (block buffers reused, inputs refilled from rotating noise
# blocks). The count covers only the called routine, not the refill or the
# driver, and does not depend on the machine's load. Then instructions per
# call of each deliverable's class and of the plain loop of its rule, for
# short stretches on noise, where the cost of a call is most of the work.
#   bench/callgrind.sh               builds and counts the linux32 preset
#   bench/callgrind.sh BUILD_FOLDER  counts another configured linux32 build
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/linux32}
if [ "$#" -eq 0 ]; then cmake --preset linux32 >/dev/null; fi
cmake --build "$build" --target latch_count >/dev/null
driver=$build/bench/latch_count
samples=131072
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

. bench/instructions.sh

# count CLASS LOOP SIGNAL FRAMES: instructions per sample inside the loop's routine.
count() {
    driver_instructions "$@" $((samples / $4)) | awk -v samples="$samples" '{ printf "%.2f", $1 / samples }'
}

# perCall CLASS LOOP FRAMES: instructions per call on noise.
perCall() {
    driver_instructions "$1" "$2" noise "$3" "$calls" | awk -v calls="$calls" '{ printf "%.1f", $1 / calls }'
}

echo "instructions per sample (callgrind, $samples samples per figure, host-like blocks)"
echo
printf '| %-22s | %-6s | %6s | %6s | %6s | %6s | %13s |\n' class signal frames module memory naive module/memory
echo '|------------------------|--------|--------|--------|--------|--------|---------------|'
for class in FixedThresholdLatch ComplementaryLatch VariableThresholdLatch; do
    signals="noise held"
    [ "$class" = FixedThresholdLatch ] && signals=noise
    for signal in $signals; do
        for frames in 64 256 1024; do
            module=$(count "$class" module "$signal" "$frames")
            memory=$(count "$class" memory "$signal" "$frames")
            naive=$(count "$class" naive "$signal" "$frames")
            ratio=$(awk -v a="$module" -v b="$memory" 'BEGIN { printf "%.2fx", a / b }')
            printf '| %-22s | %-6s | %6s | %6s | %6s | %6s | %13s |\n' \
                "$class" "$signal" "$frames" "$module" "$memory" "$naive" "$ratio"
        done
    done
done
echo
echo "held: the Threshold input holds 0.333 over every block; noise: it moves every sample"

calls=20000
echo
echo "instructions per call (callgrind, $calls calls per figure, noise on every input)"
echo
printf '| %-11s | %6s | %8s | %8s | %12s |\n' class frames module plain module/plain
echo '|-------------|--------|----------|----------|--------------|'
for class in OmbrelLatch KestrineN pSKestrineN Kestrine; do
    for frames in 1 2 4 16; do
        module=$(perCall "$class" module "$frames")
        plain=$(perCall "$class" naive "$frames")
        ratio=$(awk -v a="$module" -v b="$plain" 'BEGIN { printf "%.2f", a / b }')
        printf '| %-11s | %6s | %8s | %8s | %12s |\n' "$class" "$frames" "$module" "$plain" "$ratio"
    done
done
echo
echo "plain: the branchy loop of the same rule, from its shared library, called the same way"
