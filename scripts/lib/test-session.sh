#!/usr/bin/env bash
# Runs inside the private D-Bus session of scripts/test.
set -euo pipefail
BUILD="$1"
shift
# An unlocked keyring with the Secret Service; the password comes on standard input, without a
# line feed (the daemon would keep it as part of the password). Tests that lock the keyring
# unlock it again with this password.
export TARNHOLLOW_TEST_KEYRING_PASSWORD="tarnhollow-test"
eval "$(printf '%s' "$TARNHOLLOW_TEST_KEYRING_PASSWORD" |
  gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true

# Wait until the daemon owns the Secret Service name (asking earlier would start a second,
# locked daemon by bus activation) and its default collection exists and is unlocked.
bus_call() {
  dbus-send --session --print-reply=literal --dest="$1" "$2" "$3" "${@:4}" 2>/dev/null
}
keyring_ready() {
  bus_call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets | grep -q true || return 1
  local coll
  coll="$(bus_call org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default | tr -d '[:space:]')"
  [[ -n "$coll" && "$coll" != "/" ]] || return 1
  bus_call org.freedesktop.secrets "$coll" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked | grep -q 'boolean false'
}
for _ in $(seq 100); do
  keyring_ready && break
  sleep 0.1
done
if ! keyring_ready; then
  echo "the test keyring did not come up unlocked" >&2
  exit 1
fi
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
