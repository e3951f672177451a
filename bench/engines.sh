#!/bin/sh
# The patch host against the bare host loop on the same flip-flops on noise,
# and the one-frame loops (bench/engines.py says what is measured): a probe
# checked bit for bit first, then the table. Under 10 minutes here with the
# defaults (3 rounds, 100, 1,000 and 10,000 instances).
#   bench/engines.sh [engines.py OPTIONS...]   for example --rounds 5 --callgrind 100
#   PLUGHOST_BEFORE=OLD/dist/linux32/plughost bench/engines.sh   runs an older build beside it
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux32 >/dev/null
cmake --build --preset linux32 --target plughost kestrine_n bare_loop >/dev/null
exec python3 bench/engines.py "$PWD/dist/linux32/plughost" "$PWD/build/linux32/bench/bare_loop" \
    "$PWD/dist/linux32/KestrineN.sem" ${PLUGHOST_BEFORE:+--before "$PLUGHOST_BEFORE"} "$@"
