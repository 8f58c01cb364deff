#!/usr/bin/env bash
# bench/run.sh [--quick] [--runs N]: installs the peers, builds ktarvex (Release, its own build
# directory), generates the trees, runs every benchmark beside its peer and writes bench/RESULTS.md.
# The trees stay in $KTARVEX_BENCH_WORK (default /var/tmp/ktarvex-bench) for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${KTARVEX_BENCH_BUILD_DIR:-build-bench}
WORK_DIR=${KTARVEX_BENCH_WORK:-/var/tmp/ktarvex-bench}
# The build's own packages, then the peers and the harness.
PACKAGES=(cmake ninja-build g++ pkg-config qtbase5-dev libthrift-dev thrift-compiler libboost-dev
          libsqlite3-dev plocate fd-find findutils python3)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >&2
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" >&2

exec python3 bench/bench.py --build "$BUILD_DIR" --work "$WORK_DIR" "$@"
