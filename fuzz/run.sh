#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the address and undefined-behaviour
# sanitizers in their own build tree, then runs each for a bounded time.
# usage: fuzz/run.sh SECONDS [TARGET...]   (no targets: all of them, one after the other)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS [TARGET...]" >&2
    exit 2
fi
SECONDS_EACH=$1
shift

BUILD_DIR=${KTARVEX_FUZZ_BUILD_DIR:-build-fuzz}
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DKTARVEX_FUZZ=ON \
    -DKTARVEX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

if [ $# -eq 0 ]; then
    cmake --build "$BUILD_DIR" --target ktarvex_fuzzers
    set -- $(find "$BUILD_DIR/fuzz" -maxdepth 1 -type f -executable -name "fuzz_*" -printf "%f\n" | sort)
else
    cmake --build "$BUILD_DIR" --target "$@"
fi

run_one() {
    local target=$1 corpus="fuzz/corpus/$1" work="$BUILD_DIR/fuzz/work/$1"
    mkdir -p "$work/corpus" "$work/artifacts"
    # New inputs go to the work corpus; the seeds in git stay as they are. No input of a few
    # kilobytes has any business allocating 64 MB.
    "$BUILD_DIR/fuzz/$target" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 \
        -malloc_limit_mb=64 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" $([ -d "$corpus" ] && echo "$corpus") >"$work/log" 2>&1
}

# The targets run side by side, each single-threaded, as many at a time as there are cores:
# each holds a few hundred megabytes.
JOBS=${KTARVEX_FUZZ_JOBS:-$(nproc)}
for target in "$@"; do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
        wait -n || true
    done
    echo "== $target for ${SECONDS_EACH}s"
    work="$BUILD_DIR/fuzz/work/$target"
    rm -f "$work/status"
    (run_one "$target" && echo ok >"$work/status" || echo failed >"$work/status") &
done
wait
status=0
for target in "$@"; do
    work="$BUILD_DIR/fuzz/work/$target"
    if [ "$(cat "$work/status" 2>/dev/null)" = ok ]; then
        result=ok
    else
        result="CRASH, see $work/log and $work/artifacts/"
        status=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/log")
    echo "$target: ${runs:-?} runs, peak RSS ${rss:-?} MB, $result"
done
exit $status
