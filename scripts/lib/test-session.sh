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

# A virtual display for the window tests, as the end-to-end scripts start theirs: -displayfd
# picks a free number and tells it once the server listens; -noreset keeps it accepting
# connections when its last client leaves (it would reset and refuse them for a moment, and a
# window test starting then found no display).
if command -v Xvfb >/dev/null; then
  DISPLAY_FILE="$(mktemp)"
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x800x24 3>"$DISPLAY_FILE" >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true; rm -f "$DISPLAY_FILE"' EXIT
  for _ in $(seq 100); do
    [[ -s "$DISPLAY_FILE" ]] && break
    sleep 0.1
  done
  [[ -s "$DISPLAY_FILE" ]] || { echo "Xvfb did not start" >&2; exit 1; }
  export TARNHOLLOW_TEST_DISPLAY=":$(head -n1 "$DISPLAY_FILE")"
fi

cd "$BUILD"
ctest --output-on-failure -j "${TARNHOLLOW_JOBS:-$(nproc)}" "$@"
