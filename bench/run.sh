#!/usr/bin/env bash
# bench/run.sh [--quick] [--runs N]: installs the peers, builds ktarvex (Release, its own build
# directory), generates the trees, runs every benchmark beside its peer and writes bench/RESULTS.md.
# The trees stay in $KTARVEX_BENCH_WORK (default /var/tmp/ktarvex-bench) for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${KTARVEX_BENCH_BUILD_DIR:-build-bench}
WORK_DIR=${KTARVEX_BENCH_WORK:-/var/tmp/ktarvex-bench}
# The build's own packages, then the peers and the harness.
./run.sh deps plocate fd-find findutils python3 time

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" >&2

exec python3 bench/bench.py --build "$BUILD_DIR" --work "$WORK_DIR" "$@"
