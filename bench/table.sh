#!/bin/sh
# The performance table of bench/README.md in one command: the processor it
# ran on, the bare loop (precomputed and generated inputs), plughost on one
# and on two threads, scsynth, supernova, Pure Data, Csound and Csound -j 2
# at 100, 1,000 and 10,000 instances with memory per instance
# (bench/peers.sh), then the stretches (module/plain on noise and on gates,
# bench/latch_bench's stretch regime). About 10 minutes on an idle 2-core
# machine; the arguments go to bench/peers.py, for example --rounds 1.
set -eu
cd "$(dirname "$0")/.."
echo "processor: $(grep -m1 'model name' /proc/cpuinfo | sed 's/^[^:]*: *//'), $(nproc) cores the process may use"
echo
bench/peers.sh "$@"
echo
echo "stretches: module/plain (bench/latch_bench, 3 repetitions)"
bench/run.sh '--benchmark_filter=BM_Stretch/.*/(noise|gates)/(1|2|3|4|5|7|8|16|64)$' --benchmark_repetitions=3 \
    --benchmark_min_time=0.05
