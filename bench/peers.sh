#!/bin/sh
# The patch host against Csound, Pure Data, scsynth, supernova and Csound's
# threads on the same flip-flops on noise (bench/peers.py says what is
# measured): each peer's patch probed against the flip-flop rule first, then
# the table. Installs the peers' Debian packages when missing (as root).
#   bench/peers.sh [peers.py OPTIONS...]   for example --rounds 5 --peers csound,pd --sizes 1000
set -eu
cd "$(dirname "$0")/.."
missing=""
command -v csound >/dev/null || missing="$missing csound"
command -v pd >/dev/null || missing="$missing puredata-core"
command -v scsynth >/dev/null || missing="$missing supercollider-server"
command -v supernova >/dev/null || missing="$missing supercollider-supernova"
if [ -n "$missing" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "peers.sh: missing packages:$missing (install them as root)" >&2
        exit 1
    fi
    # shellcheck disable=SC2086 # one word per package
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing >/dev/null ||
        { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing >/dev/null; }
fi
cmake --preset linux32 >/dev/null
cmake --build --preset linux32 --target plughost kestrine_n bare_loop >/dev/null
exec /usr/bin/python3 bench/peers.py "$PWD/dist/linux32/plughost" "$PWD/build/linux32/bench/bare_loop" \
    "$PWD/dist/linux32/KestrineN.sem" "$@"
