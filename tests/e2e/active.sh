#!/usr/bin/env bash
# End-to-end runs of an active session: graphics that follow the server and input that reaches it,
# with the session probe against the test gateway and the shadow server on a private Xvfb
# display.
#   tests/e2e/active.sh PROBE
set -euo pipefail
PROBE="$1"
source "$(dirname "$0")/lib.sh" active

# ask ORDER: one order to the probe, its answer in ANSWER.
ask() {
  echo "$1" >&"${PROBE_IO[1]}"
  ANSWER=""
  IFS= read -r -t 60 ANSWER <&"${PROBE_IO[0]}" || true
}

paint_root() {
  convert -size 1024x768 "xc:#$1" "$WORK/paint.png"
  DISPLAY="$XDISPLAY" display -window root "$WORK/paint.png" || true
}

start_xvfb
winpr-hash -u alice -p 'S3cret!' -f sam >"$WORK/sam"
start_shadow nla "/sam-file:$WORK/sam"
paint_root 204060
# Keys and buttons that reach the server's root window.
DISPLAY="$XDISPLAY" xev -root -event keyboard -event button >"$WORK/xev.log" 2>&1 &
PIDS+=($!)
start_gateway normal --target "127.0.0.1:$SHADOW_PORT"

coproc PROBE_IO {
  timeout 120 "$PROBE" --gateway "ws://127.0.0.1:$GW_PORT/" --user alice 2>"$WORK/probe.err"
}
PIDS+=($!)
printf '%s\n%s\n' "$TOKEN" 'S3cret!' >&"${PROBE_IO[1]}"

ask wait-frame
[[ "$ANSWER" == frame ]] && echo "ok   the first frame drawn" || fail "first frame: $ANSWER"
ask "wait-pixel 500 500 204060 10000"
[[ "$ANSWER" == "pixel ok" ]] && echo "ok   the server's picture in the frame" || fail "first picture: $ANSWER"

# Graphics follow the server: a new colour painted there shows up in our frame.
paint_root c03010
ask "wait-pixel 500 500 c03010 15000"
[[ "$ANSWER" == "pixel ok" ]] && echo "ok   a change on the server reaches the frame" ||
  fail "changed picture: $ANSWER"

# Input arrives: the pointer moves where we put it, a click and a key press reach the display.
mouse_at() { DISPLAY="$XDISPLAY" xdotool getmouselocation | grep -q "^x:$1 y:$2 "; }
ask "move 321 234"
waits_for "the pointer moved on the server" 10 mouse_at 321 234 || true
ask "click 400 300"
waits_for "the click reached the server" 10 grep -q "ButtonRelease event" "$WORK/xev.log" || true
mouse_at 400 300 && echo "ok   the click where it was sent" || fail "the click's position"
# Scancode 0x1e is the A key, X keycode 38.
ask "key 1e"
key_seen() { grep -A2 "KeyRelease event" "$WORK/xev.log" | grep -q "keycode 38 "; }
waits_for "the key reached the server" 10 key_seen || true

ask close
[[ "$ANSWER" == "end: closed" ]] && echo "ok   closed on request" || fail "the end: $ANSWER"
if ((FAILED)); then
  echo "--- probe stderr" >&2
  tail -n 20 "$WORK/probe.err" >&2 || true
  echo "--- xev" >&2
  tail -n 20 "$WORK/xev.log" >&2 || true
fi
exit "$FAILED"
