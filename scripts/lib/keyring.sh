# Sourced: start_unlocked_keyring PASSWORD starts gnome-keyring on the current session bus with
# its secrets component unlocked by PASSWORD, and returns once it serves an unlocked default
# collection (asking earlier would start a second, locked daemon by bus activation).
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
start_unlocked_keyring() {
  eval "$(printf '%s' "$1" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
  for _ in $(seq 100); do
    keyring_ready && return 0
    sleep 0.1
  done
  echo "the test keyring did not come up unlocked" >&2
  exit 1
}
