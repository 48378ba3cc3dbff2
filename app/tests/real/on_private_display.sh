#!/usr/bin/env bash
# Runs a test program on an X server of its own with a window manager: the keyboard focus it
# checks is shared with no other test's windows or window manager.
#   on_private_display.sh program [arguments...]
set -euo pipefail
for tool in Xvfb openbox xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 77; }
done
DISPLAY_FILE="$(mktemp)"
XVFB="" WM=""
trap '[[ -n "$WM" ]] && kill "$WM" 2>/dev/null; [[ -n "$XVFB" ]] && kill "$XVFB" 2>/dev/null; rm -f "$DISPLAY_FILE"' EXIT
# -displayfd picks a free number and tells it once the server listens.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x800x24 3>"$DISPLAY_FILE" >/dev/null 2>&1 &
XVFB=$!
for _ in $(seq 300); do
  [[ -s "$DISPLAY_FILE" ]] && break
  sleep 0.1
done
[[ -s "$DISPLAY_FILE" ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$DISPLAY_FILE")"
openbox --sm-disable >/dev/null 2>&1 &
WM=$!
# The window manager owns the screen once it publishes its check window.
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || { echo "openbox did not start" >&2; exit 1; }
export QT_QPA_PLATFORM=xcb
"$@"
