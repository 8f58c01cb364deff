#!/usr/bin/env bash
# installtest.sh BUILD_DIR BINDIR LIBDIR UNITDIR: installs the build below a scratch prefix, checks
# the layout (the directories relative to the prefix, as configured), then searches from it.
set -euo pipefail
build=$1 bindir=$2 libdir=$3 unitdir=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/installedsearch.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ktarvex-install-XXXXXX")
trap 'stop_installed_server; rm -rf "$scratch"' EXIT

# Blanks in the prefix: every path the programs and the unit derive must survive them.
prefix="$scratch/opt/ktarvex test"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || {
    cat "$scratch/install.log" >&2
    fail "cmake --install"
}
cd "$prefix"
echo "Installed tree:"
find . \( -type f -o -type l \) | sort | sed 's/^/  /'

plugins=$libdir/plugins/tarvex
for f in "$bindir/ktarvex" "$bindir/tarvex-launcher" "$libdir/liborxlite.so.0" \
         "$plugins/libktarvex.so" "$plugins/tarvexserver.dll" "$unitdir/ktarvex-server.service" \
         share/doc/ktarvex/copyright share/doc/ktarvex/changelog.gz share/man/man1/tarvex-launcher.1; do
    [ -e "$f" ] || fail "missing $f"
done
[ -x "$bindir/ktarvex" ] && [ -x "$bindir/tarvex-launcher" ] || fail "programs not executable"

# Ours go to these folders only; data files (manual, completions, desktop entry ...) to share/.
while IFS= read -r f; do
    case $f in
        "./$bindir/"* | "./$libdir/"* | "./$unitdir/"* | ./share/*) ;;
        *) fail "installed outside the layout: $f" ;;
    esac
done < <(find . \( -type f -o -type l \))
[ -z "$(find "$libdir" -maxdepth 1 -name 'liborxlite.so')" ] || fail "a development link to a private library"
[ "$(readelf -d "$libdir/liborxlite.so.0" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')" = liborxlite.so.0 ] ||
    fail "liborxlite has no soname liborxlite.so.0"

# A tree that works wherever it is unpacked: no search path into the build tree or elsewhere.
while IFS= read -r f; do
    if readelf -h "$f" >/dev/null 2>&1; then
        path=$(readelf -d "$f" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
        case $path in
            '' | '$ORIGIN'*) ;;
            *) fail "$f searches $path" ;;
        esac
    fi
done < <(find "$bindir" "$libdir" -type f)

unit=$unitdir/ktarvex-server.service
grep -qF "ExecStart=\"$prefix/$bindir/tarvex-launcher\" Run /InstanceId=tarvex " "$unit" ||
    fail "the unit does not start the installed launcher: $(grep ExecStart "$unit")"
grep -qF "\"$prefix/$plugins/tarvexserver.dll\"" "$unit" || fail "the unit names another module"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$prefix/$unit" || fail "systemd-analyze verify"
else
    echo "systemd-analyze not found: the unit is not verified"
fi

# The unit's own command lines (their quoting is the shell's too) start and stop the server.
run_installed_search "$prefix/$bindir" "$prefix/$plugins" "$(sed -n 's/^ExecStart=//p' "$unit")" \
    "$(sed -n 's/^ExecStop=//p' "$unit")"
echo "The installed tree searches through a server that the unit's command line started."
