#!/bin/sh
# Runs the benchmarks of two linux32 builds in turn, ROUNDS times each, and
# prints the pooled tables of the second with the first beside it; the ratio
# of the two is taken round by round, so that the machine's drift hits both
# sides of each pair alike.
#   bench/compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS [BENCHMARK OPTIONS...]]
# for example, against a build of an older commit in another folder:
#   bench/compare.sh /tmp/old/build/linux32 build/linux32 5 --benchmark_filter=BM_Host/
set -eu
[ "$#" -ge 2 ] || { sed -n '2,8p' "$0"; exit 2; }
before=$1 after=$2
rounds=${3:-3}
[ "$#" -ge 3 ] && shift 3 || shift 2
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for build in "$before" "$after"; do cmake --build "$build" --target latch_bench >/dev/null; done
round=1
while [ "$round" -le "$rounds" ]; do
    for side in before after; do
        eval build=\$$side
        "$build/bench/latch_bench" --benchmark_format=json --benchmark_repetitions=3 \
            --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
            --benchmark_min_time=0.05 "$@" >"$scratch/$side.$(printf %03d "$round").json"
    done
    round=$((round + 1))
done
python3 bench/report.py "$scratch"/after.*.json --before "$scratch"/before.*.json
