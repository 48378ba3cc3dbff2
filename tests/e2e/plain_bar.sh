#!/usr/bin/env bash
# The plain toolbar library beside the session window, on a display with a window manager, as
# the demo ships it: maximising puts the window in full screen, the toolbar is drawn across the
# top with its buttons, and a click on "Exit full screen" gives the windowed window back.
#   tests/e2e/plain_bar.sh WINDOW_PROBE BAR_LIBRARY   (TARNHOLLOW_TEST_RDP_SERVER: the server)
set -euo pipefail
PROBE="$1"
BAR="$2"
source "$(dirname "$0")/lib.sh" plain-bar

start_test_server --paint 336699
start_gateway normal --target "127.0.0.1:$TS_PORT"
start_xvfb 1600x1000
export DISPLAY="$XDISPLAY"
start_openbox

# The program's folder: the window and the toolbar library beside it, where it is looked for.
mkdir -p "$WORK/bin"
cp "$PROBE" "$WORK/bin/tarnhollow-window-probe"
cp "$BAR" "$WORK/bin/libtarnhollow-bar.so"
export XDG_DATA_HOME="$WORK/data"
LOG="$XDG_DATA_HOME/tarnhollow/tarnhollow.log"
printf '%s\n%s\n' "$TOKEN" "$TS_PASSWORD" |
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" LANGUAGE=en \
    timeout 200 "$WORK/bin/tarnhollow-window-probe" --gateway "ws://127.0.0.1:$GW_PORT/" \
    --user "$TS_USER" --name Financeiro >"$WORK/out.txt" 2>"$WORK/err.txt" &
PIDS+=($!)

found_window() {
  WID="$(xdotool search --onlyvisible --name '^Financeiro' 2>/dev/null | head -n1)"
  [[ -n "$WID" ]]
}
waits_for "the session window appears" 60 found_window || exit 1
waits_for "the remote logon is accepted" 60 grep -qs '{"logon":"ok"}' "$WORK/out.txt" || exit 1
waits_for "the toolbar library is mounted" 20 grep -qs "barra WinUI montada" "$LOG" || exit 1

# Maximising (a double click on the title bar) gives full screen.
FRAME_TOP="$(xprop -id "$WID" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g' | awk '{print $3}')"
X="$(xwininfo -id "$WID" | awk '/Absolute upper-left X/{print $4}')"
Y="$(xwininfo -id "$WID" | awk '/Absolute upper-left Y/{print $4}')"
xdotool mousemove "$((X + 60))" "$((Y - FRAME_TOP / 2))" click --repeat 2 --delay 100 1
full_screen() { xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN; }
waits_for "maximise turns into full screen" 20 full_screen || exit 1

# The pointer at the top edge brings the toolbar; its buttons are the runs of the button colour
# along a row of the strip above their labels, left to right: minimise, exit full screen, close.
xdotool mousemove 800 0
buttons() {
  { import -window root png:- | convert - -crop 1600x1+0+9 +repage txt:-; } 2>/dev/null |
    awk -F'[,: ]+' 'NR > 1 { print $1, ($0 ~ /#3A4048/) }' |
    awk '$2 && !on { start = $1; on = 1 } !$2 && on { print start, $1 - 1; on = 0 }'
}
three_buttons() {
  BUTTONS="$(buttons)"
  [[ "$(wc -l <<<"$BUTTONS")" == 3 ]]
}
waits_for "the toolbar shows three buttons across the top" 20 three_buttons || {
  echo "     button runs: $BUTTONS" >&2
  import -window root "$WORK/screen.png" 2>/dev/null || true
  exit 1
}
read -r from to <<<"$(sed -n 2p <<<"$BUTTONS")"
xdotool mousemove "$(((from + to) / 2))" 24 click 1
not_full_screen() { ! full_screen; }
waits_for "its exit-full-screen button gives the windowed window back" 20 not_full_screen || true
grep -qE 'Sanitizer|runtime error:' "$WORK/err.txt" && fail "the sanitizer reported" ||
  echo "ok   no sanitizer report"

if ((FAILED)); then
  echo "--- window's errors" >&2
  tail -n 40 "$WORK/err.txt" >&2 || true
  echo "--- log" >&2
  tail -n 40 "$LOG" >&2 || true
fi
exit "$FAILED"
