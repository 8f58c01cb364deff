#!/usr/bin/env bash
# One entry point for a fresh machine: installs what the build needs, builds incrementally,
# then searches through the plug-in or runs the test suite. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${KTARVEX_BUILD_DIR:-build}
PACKAGES=(cmake ninja-build g++ pkg-config qtbase5-dev libthrift-dev thrift-compiler libboost-dev
          libsqlite3-dev libgtest-dev libgmock-dev libx11-dev xvfb xdotool libre2-dev
          dpkg-dev fakeroot lintian desktop-file-utils appstream)
# The fuzz targets need clang and its libFuzzer runtime.
HARDENING_PACKAGES=(clang libclang-rt-14-dev)
# Its recovery phase shuffles ~300 MiB of frames; under the sanitizers on a small, busy machine
# it is timing-sensitive, and the normal suite runs it. A package of a sanitized build is not
# what ships: the normal suite builds and checks the real one.
SANITIZED_SKIP='EngineFaults.ServerThatStopsReadingIsCutOffAtTheBufferLimit|DebianPackage\.'

usage() {
    cat <<USAGE
usage: ./run.sh search KEYWORD [ktarvex search options]   build, then search your files
       ./run.sh test                                      build, then run the whole test suite
       ./run.sh test-hardened                             the suite again under ASan and UBSan,
                                                          then every fuzz target for 20 s
       ./run.sh build                                     only install and build
       ./run.sh check-format                              every C++ source as .clang-format lays it out
       ./run.sh package                                   build, then the Debian package
                                                          build/ktarvex_VERSION_ARCH.deb
       ./run.sh deps [PACKAGE...]                         only install the build's packages (and these)
       ./run.sh ktarvex ARGS...                           build, then run any ktarvex command
USAGE
}

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

build() {
    install_packages
    if [ ! -f "$BUILD_DIR/build.ninja" ]; then
        cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DKTARVEX_WERROR="${KTARVEX_WERROR:-OFF}" >&2
    fi
    cmake --build "$BUILD_DIR" -j "$(nproc)" >&2
}

case "${1:-}" in
    search)
        shift
        build
        exec "$BUILD_DIR/bin/ktarvex" search "$@"
        ;;
    ktarvex)
        shift
        build
        exec "$BUILD_DIR/bin/ktarvex" "$@"
        ;;
    test)
        build
        ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
        ;;
    test-hardened)
        install_packages "${HARDENING_PACKAGES[@]}"
        tests/run-sanitized.sh -E "$SANITIZED_SKIP"
        fuzz/run.sh 20
        ;;
    build)
        build
        ;;
    check-format)
        install_packages clang-format
        # The project's own sources, not generated or fetched code.
        git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
        ;;
    package)
        build
        (cd "$BUILD_DIR" && cpack --config CPackConfig.cmake) >&2
        ls "$BUILD_DIR"/ktarvex_*.deb
        ;;
    deps)
        shift
        install_packages "$@"
        ;;
    *)
        usage >&2
        exit 2
        ;;
esac
