#!/usr/bin/env bash
# Runs a test program on an X server of its own with a window manager: the keyboard focus it
# checks is shared with no other test's windows or window manager.
#   on_private_display.sh program [arguments...]
# TARNHOLLOW_TEST_SCREEN sets the screen's size (1280x800 unless said).
set -euo pipefail
for tool in Xvfb openbox xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 77; }
done
DISPLAY_FILE="$(mktemp)"
XVFB="" WM=""
trap '[[ -n "$WM" ]] && kill "$WM" 2>/dev/null; [[ -n "$XVFB" ]] && kill "$XVFB" 2>/dev/null; rm -f "$DISPLAY_FILE" "$DISPLAY_FILE.openbox"' EXIT
# -displayfd picks a free number and tells it once the server listens.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "${TARNHOLLOW_TEST_SCREEN:-1280x800}x24" 3>"$DISPLAY_FILE" >/dev/null 2>&1 &
XVFB=$!
for _ in $(seq 300); do
  [[ -s "$DISPLAY_FILE" ]] && break
  sleep 0.1
done
[[ -s "$DISPLAY_FILE" ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$DISPLAY_FILE")"
# The window manager is ready once it runs its start-up command: it has taken over the screen
# and managed what was there. (Its check window on the root shows earlier, and a window mapped
# in between is sometimes never managed, nor shown.)
READY="$DISPLAY_FILE.openbox"
openbox --sm-disable --startup "touch '$READY'" >/dev/null 2>&1 &
WM=$!
for _ in $(seq 300); do
  [[ -e "$READY" ]] && break
  sleep 0.1
done
[[ -e "$READY" ]] || { echo "openbox did not start" >&2; exit 1; }
export QT_QPA_PLATFORM=xcb
"$@"
