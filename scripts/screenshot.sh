#!/usr/bin/env bash
# Screenshots of the export dialog after a real fleet export with trips and
# stops and a daily summary, and of the track window with its trips: generates a small store, starts the dialog under a virtual X
# server, types its fields with xdotool (three devices in DevIDNO), presses
# Enter to export, saves a PNG of the window, then opens Show track and saves
# a PNG of the track window, playing the track back.
#
#   bash scripts/screenshot.sh [DIALOG.png [TRACK.png]]
#       (default docs/screenshot.png and docs/track.png)
#
# Needs the packages of scripts/setup.sh. Builds into build/ (or
# $TARNWICK_BUILD_DIR) when the programs are missing or out of date.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
output="${1:-$root/docs/screenshot.png}"
track_output="${2:-$root/docs/track.png}"
build="${TARNWICK_BUILD_DIR:-$root/build}"

fail() { echo "screenshot: $*" >&2; exit 1; }

for tool in Xvfb xdotool import identify; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/setup.sh"
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tarnwick tarnwick-genstore -j"$(nproc)" >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo.XXXXXX")"
xvfb_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Three days at the start of the current month: the date pickers open on
# today, so only their day needs typing.
month="$(date +%Y-%m)"
interval=300
"$build/tools/tarnwick-genstore" --out "$work/store" --start "$month-01" --days 3 --devices 3 \
    --interval "$interval" >/dev/null || fail "cannot generate the store"
mkdir -p "$work/out"

# A display nobody uses.
display=99
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do
  xdotool getmouselocation >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool getmouselocation >/dev/null 2>&1 || fail "Xvfb did not start: $(cat "$work/xvfb.log")"

# The C locale's short date starts with the day, which the first key typed
# into a picker replaces.
unset QT_QPA_PLATFORM LANG LANGUAGE
export LC_ALL=C.UTF-8
# The dialog remembers its fields: start it with settings of its own, so the
# typed text is all the fields hold and the user's settings stay untouched.
export XDG_CONFIG_HOME="$work/config"
# Trips and stops and the daily summary ticked, as a fleet manager runs it.
mkdir -p "$work/config/Tarnwick"
printf '[export]\ntrips=true\ndaily=true\n' >"$work/config/Tarnwick/tarnwick.ini"
(cd "$work" && exec "$build/app/tarnwick") >"$work/app.log" 2>&1 &
app_pid=$!
window="$(timeout 20 xdotool search --sync --onlyvisible --name '^Tarnwick$' | head -n 1)" ||
  fail "the dialog did not appear: $(cat "$work/app.log")"
xdotool windowfocus --sync "$window"
sleep 0.3

# The focus starts on Export; the tab order is DevIDNO, DB Path, Start
# Date, End Date, Export Path. Enter in an edit presses Export.
xdotool key --delay 50 Tab
xdotool type --delay 20 "A1, A2, A3"
xdotool key Tab
xdotool type --delay 20 "$work/store"
xdotool key Tab
xdotool type "1"
xdotool key Tab
xdotool type "3"
xdotool key Tab
xdotool type --delay 20 "$work/out"
xdotool key Return

# Done when every device's track file holds the header and three days of
# fixes (the files take their names only when the whole run is complete).
expected=$((1 + 3 * 86400 / interval))
lines=0
for dev in A1 A2 A3; do
  track="$work/out/gps_$dev.csv"
  for _ in $(seq 300); do
    if [ -f "$track" ] && [ "$(wc -l <"$track")" -eq "$expected" ]; then break; fi
    sleep 0.1
  done
  [ -f "$track" ] || fail "no track file was written for $dev"
  count="$(wc -l <"$track")"
  [ "$count" -eq "$expected" ] || fail "gps_$dev.csv has $count lines, expected $expected"
  lines=$((lines + count))
done
for name in trips.csv stops.csv daily.csv; do
  [ -f "$work/out/$name" ] || fail "the run wrote no $name"
done
sleep 1  # the last list line, the summary and the restored focus get painted

mkdir -p "$(dirname "$output")"
import -window "$window" "$output" || fail "cannot capture the window"
size="$(identify -format '%wx%h' "$output")" || fail "the screenshot is not an image"

# The focus is back on Export Path, where Enter was pressed; Show track is
# four tab stops on (the list and the two folder buttons come first).
xdotool key --delay 50 Tab Tab Tab Tab space
track_window="$(timeout 20 xdotool search --sync --onlyvisible --name '^Track of ' | head -n 1)" ||
  fail "the track window did not appear: $(cat "$work/app.log")"
sleep 1.5  # the file is read on a worker, then drawn
# Space plays the track back (at 60 times real time); a moment later the
# vehicle's marker, the followed map and the readout show it.
xdotool key --window "$track_window" space
sleep 1.5
mkdir -p "$(dirname "$track_output")"
import -window "$track_window" "$track_output" || fail "cannot capture the track window"
track_size="$(identify -format '%wx%h' "$track_output")" || fail "the track picture is not an image"
xdotool windowclose "$track_window" 2>/dev/null || xdotool key --window "$track_window" Escape
xdotool windowfocus --sync "$window"
sleep 0.3

# Escape ends the dialog and with it the program.
xdotool key Escape
for _ in $(seq 50); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then fail "the dialog did not close on Escape"; fi
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "tarnwick exited with status $status"

echo "screenshot: $output ($size), $track_output ($track_size), $((lines - 3)) records exported"
