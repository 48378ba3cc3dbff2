#!/usr/bin/env bash
# Runs inside the private D-Bus session of scripts/test.
set -euo pipefail
BUILD="$1"
shift
# An unlocked keyring with the Secret Service; the password comes on standard input, without a
# line feed (the daemon would keep it as part of the password). Tests that lock the keyring
# unlock it again with this password.
export TARNHOLLOW_TEST_KEYRING_PASSWORD="tarnhollow-test"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_unlocked_keyring "$TARNHOLLOW_TEST_KEYRING_PASSWORD"
# Tests that use the secret store run only here, never against a person's own keyring.
export TARNHOLLOW_TEST_KEYRING=1

# A virtual display for the window tests.
if command -v Xvfb >/dev/null; then
  DISPLAY_NUM=$((90 + RANDOM % 400))
  Xvfb ":$DISPLAY_NUM" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
  export TARNHOLLOW_TEST_DISPLAY=":$DISPLAY_NUM"
fi

cd "$BUILD"
ctest --output-on-failure -j "${TARNHOLLOW_JOBS:-$(nproc)}" "$@"
