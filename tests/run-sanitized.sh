#!/usr/bin/env bash
# Builds the project with the address and undefined-behaviour sanitizers in a tree of its own and
# runs the whole test suite under them, leak checks on. Every process the tests start (servers,
# launchers, the command-line host) runs sanitized too; their reports land in one folder, so that
# a fault in a detached server fails the run as well.
# usage: tests/run-sanitized.sh [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD_DIR=${KTARVEX_ASAN_BUILD_DIR:-$ROOT/build-asan}
JOBS=$(nproc)

# Lightly optimised with line tables only: builds in two thirds of the time of -O2 -g, and the
# reports still name file and line. Debug keeps Qt's own assertions on.
cmake -S . -B "$BUILD_DIR" -G Ninja -DKTARVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
# Test discovery runs the test binaries while building: the same options apply there.
REPORTS="$BUILD_DIR/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$REPORTS/asan:log_exe_name=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan:log_exe_name=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
# The window tests need no OpenGL; Qt's GL integration would load a graphics driver whose
# process-wide state is never freed, from a library unloaded before the leak check can name it.
export QT_XCB_GL_INTEGRATION=none

# Prints every report; false when there was one.
check_reports() {
    local reports
    shopt -s nullglob
    reports=("$REPORTS"/*)
    shopt -u nullglob
    [ ${#reports[@]} -eq 0 ] && return 0
    echo "== sanitizer reports (${#reports[@]}):" >&2
    for report in "${reports[@]}"; do
        echo "-- $report" >&2
        cat "$report" >&2
    done
    return 1
}

if ! cmake --build "$BUILD_DIR" -j "$JOBS" >&2; then
    check_reports || true
    exit 1
fi

status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "$@" || status=$?
check_reports || status=1
exit $status
