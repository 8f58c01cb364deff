#!/usr/bin/env bash
# packagetest.sh CPACK BUILD_DIR LIBDIR: builds the Debian package into a scratch folder, checks
# its name, dependencies and lintian's verdict, unpacks it into a scratch root and searches from
# that root's usr/bin. Skipped (exit 77) without the Debian packaging tools.
set -euo pipefail
cpack=$1 build=$2 libdir=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/installedsearch.sh"
for tool in dpkg-deb dpkg-shlibdeps dpkg; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool not found (apt-get install dpkg-dev)"; exit 77; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ktarvex-package-XXXXXX")
trap 'stop_installed_server; rm -rf "$scratch"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log" >&2
    fail "cpack"
}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$scratch/out/ktarvex_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb; made: $(ls "$scratch/out")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libqt5core5a libqt5network5 libthrift libsqlite3; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
grep -q orxlite <<<"$depends" && fail "Depends names the package's own library"

if command -v lintian >/dev/null; then
    verdict=0
    report=$(lintian --fail-on error "$deb" 2>&1) || verdict=$?
    # Its own warning about running as root says nothing about the package.
    grep -v 'running with root privileges' <<<"$report" || true
    [ "$verdict" -eq 0 ] || fail "lintian reports errors"
else
    echo "lintian not found: the package is not checked by it (apt-get install lintian)"
fi

dpkg-deb -x "$deb" "$scratch/root"
grep -qF 'ExecStart="/usr/bin/tarvex-launcher" Run ' "$scratch/root/usr/lib/systemd/user/ktarvex-server.service" ||
    fail "the packaged unit does not start /usr/bin/tarvex-launcher"
run_installed_search "$scratch/root/usr/bin" "$scratch/root/usr/$libdir/plugins/tarvex"
echo "The unpacked package searches."
