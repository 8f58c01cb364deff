# Sourced by the install and package tests: a search through an installed tree, as a user with
# nothing of their own set up would run it. Needs $scratch (a private temporary directory).

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

server_pid=

stop_installed_server() {
    [ -n "${installed_bindir:-}" ] && "$installed_bindir/ktarvex" quit >/dev/null 2>&1 || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
}

# run_installed_search BINDIR PLUGINDIR [START STOP]: ktarvex from BINDIR finds a file of a fixture
# tree through a server started from PLUGINDIR, which names itself in the process list; then it is
# stopped. The plug-in starts the server itself, or START does (a command line, as a unit's
# ExecStart), and STOP stops it in place of ktarvex quit.
run_installed_search() {
    installed_bindir=$1
    local plugindir=$2 start=${3:-} stop=${4:-"\"$1/ktarvex\" quit"} user=$scratch/user
    mkdir -p "$user"/{home/tree/docs,data,config/velmor-office,state,cache,run}
    chmod 700 "$user/run"
    : > "$user/home/tree/docs/quarterly-report.txt"
    : > "$user/home/tree/notes.txt"
    printf '[index]\nroots=%s\n' "$user/home/tree" > "$user/config/velmor-office/tarvex.conf"
    unset VELMOR_OFFICE_HOME VELMOR_OFFICE_LOG VELMOR_OFFICE_PLUGINS VELMOR_OFFICE_LAUNCHER \
          FLATPAK_ID SNAP
    export HOME=$user/home XDG_DATA_HOME=$user/data XDG_CONFIG_HOME=$user/config \
           XDG_STATE_HOME=$user/state XDG_CACHE_HOME=$user/cache XDG_RUNTIME_DIR=$user/run LC_ALL=C

    local out log=$user/state/velmor-office/ktarvex.log
    if [ -n "$start" ]; then
        eval "$start" || fail "$start: exit $?"
    fi
    out=$("$installed_bindir/ktarvex" search quarterly) || fail "ktarvex search: exit $?"
    grep -q "$user/home/tree/docs/quarterly-report.txt" <<<"$out" || fail "no hit in: $out"
    grep -q notes.txt <<<"$out" && fail "a file that does not match: $out"

    server_pid=$(sed -n 's/.* KTarvexServer: started (pid \([0-9]*\))$/\1/p' "$log" | tail -n 1)
    [ -n "$server_pid" ] || fail "no server start in the log"
    grep -q "$plugindir/tarvexserver.dll" "/proc/$server_pid/maps" ||
        fail "the server does not run the installed module"
    [ "$(cat "/proc/$server_pid/comm")" = tarvexserver ] || fail "name: $(cat "/proc/$server_pid/comm")"
    [ "$(ps -o args= -p "$server_pid")" = tarvexserver ] ||
        fail "command line: $(ps -o args= -p "$server_pid")"

    eval "$stop" >/dev/null || fail "$stop: exit $?"
    local waited=0
    while [ -e "/proc/$server_pid" ] && [ "$(cut -d' ' -f3 "/proc/$server_pid/stat" 2>/dev/null)" != Z ]; do
        [ $waited -lt 600 ] || fail "the server still runs 60 s after quit"
        sleep 0.1
        waited=$((waited + 1))
    done
    server_pid=
}
