#!/usr/bin/env bash
# Runs inside the private D-Bus session of scripts/test.
set -euo pipefail
BUILD="$1"
shift
# An unlocked keyring with the Secret Service; the password comes on standard input.
eval "$(printf 'tarnhollow-test\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true

# A virtual display for the window tests.
if command -v Xvfb >/dev/null; then
  DISPLAY_NUM=$((90 + RANDOM % 400))
  Xvfb ":$DISPLAY_NUM" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
  export TARNHOLLOW_TEST_DISPLAY=":$DISPLAY_NUM"
fi

cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
