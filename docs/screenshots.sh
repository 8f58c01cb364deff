#!/bin/sh
# Takes the window screenshots in this folder: a private X server, a private user with a small
# tree, the real ktarvex-gui and server. Needs Xvfb, xdotool and ImageMagick's import.
#   docs/screenshots.sh [BUILD_DIR]
set -eu
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
DOCS=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/ktarvex-shots-XXXXXX)
mkdir -p "$WORK/home" "$WORK/data" "$WORK/config" "$WORK/state" "$WORK/cache" "$WORK/run"
chmod 700 "$WORK/run"
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" \
    XDG_STATE_HOME="$WORK/state" XDG_CACHE_HOME="$WORK/cache" XDG_RUNTIME_DIR="$WORK/run"
unset VELMOR_OFFICE_HOME VELMOR_OFFICE_LOG VELMOR_OFFICE_PLUGINS VELMOR_OFFICE_LAUNCHER

cd "$HOME"
mkdir -p Documents/reports Documents/letters Pictures/holiday-2025 Music Projects/site/assets
for q in 1 2 3 4; do printf '%*s' $((q * 3000)) '' > "Documents/reports/report-2025-q$q.pdf"; done
printf '%*s' 18000 '' > Documents/reports/annual-report.odt
printf '%*s' 900 '' > Documents/letters/report-to-landlord.txt
for i in 01 02 03 04 05 06 07; do printf '%*s' $((i * 41000)) '' > "Pictures/holiday-2025/holiday-beach-$i.jpg"; done
printf '%*s' 52000 '' > Pictures/holiday-2025/panorama.png
printf '%*s' 4200000 '' > Music/holiday-mix.mp3
printf '%*s' 31000 '' > Projects/site/assets/report-header.png
printf '%*s' 2200 '' > Projects/site/report.html
printf '%*s' 800000 '' > Projects/site-backup.tar.gz
mkdir -p Documents/reports-archive

Xvfb -displayfd 3 -screen 0 1024x700x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
XVFB=$!
trap '"$BUILD/bin/ktarvex" quit >/dev/null 2>&1 || true; kill $GUI $XVFB 2>/dev/null || true; rm -rf "$WORK"' EXIT
while [ ! -s "$WORK/display" ]; do sleep 0.1; done
export DISPLAY=":$(cat "$WORK/display")"

"$BUILD/bin/ktarvex-gui" >/dev/null 2>&1 &
GUI=$!
sleep 6
WIN=$(xdotool search --name 'ktarvex search' | head -n1)
shot() { sleep 1.5; import -window "$WIN" "$DOCS/$1"; }
# Menus are windows of their own: the picture is of the screen, cut to the window and menu.
shot_screen() { sleep 1.5; import -window root -crop "$1" +repage "$DOCS/$2"; }

shot gui-empty.png
xdotool mousemove 200 21 click 1 type --delay 60 report
xdotool mousemove 140 82 click 1
shot gui-hits.png
xdotool mousemove 100 180 click 3
shot_screen 900x560+0+0 gui-menu.png
xdotool key Escape
xdotool mousemove 200 21 click 1 key ctrl+a type --delay 60 invoice
shot gui-nohits.png
# Pictures below the holiday folder.
xdotool mousemove 200 21 click 1 key ctrl+a type --delay 60 holiday
xdotool mousemove 300 52 click 1 type "$HOME/Pictures"
xdotool key Return
xdotool mousemove 749 21 click 1 sleep 0.5 key Down Down Down Down Return
shot gui-filters.png
# The server publishes its state in this file; written here, the window shows a catch-up after
# changes made while no server ran.
STATUS="$XDG_RUNTIME_DIR/velmor-office/tarvex-status.json"
printf '%s' '{"version": 1, "roots": ["'"$HOME"'"], "entries": 41, "state": "catching-up",
  "progress": 17, "live": {"complete": true, "unwatchedFolders": 0},
  "database": {"state": "written", "error": ""}, "config": {"path": "", "warnings": []},
  "warnings": []}' > "$STATUS.tmp" && mv "$STATUS.tmp" "$STATUS"
xdotool mousemove 749 21 click 1 sleep 0.5 key Up Up Up Up Return
xdotool mousemove 742 52 click 1
xdotool mousemove 200 21 click 1 key ctrl+a BackSpace
shot gui-catching-up.png
