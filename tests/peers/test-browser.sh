#!/usr/bin/env bash
# The "browser" of the sign-in tests: given the authorization URL as its one argument, it logs
# the test user in at the identity provider peer's login form with curl and follows the
# redirects to the program's loopback listener.
#   TARNHOLLOW_TEST_BROWSER_LOG   file that receives "<final status>" and the final page
#   TARNHOLLOW_TEST_USER, TARNHOLLOW_TEST_PASSWORD   other credentials (default: the test user)
set -u
url="${1:?authorization URL}"
log="${TARNHOLLOW_TEST_BROWSER_LOG:-}"
user="${TARNHOLLOW_TEST_USER:-ana}"
pass="${TARNHOLLOW_TEST_PASSWORD:-senha-de-teste}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The report is written beside the log and renamed over it, so a reader never sees half of it.
# Without a log file nothing is written (never rename anything over a device).
report() {
  [[ -n "$log" ]] || return 0
  printf '%s\n' "$1" > "$log.tmp"
  [[ -f "$work/page" ]] && cat "$work/page" >> "$log.tmp"
  mv "$log.tmp" "$log"
}

curl -sS --noproxy "*" --max-time 20 -c "$work/jar" -b "$work/jar" -L -o "$work/form" "$url" \
  || { report "erro: a página de login não abriu"; exit 1; }
action="$(sed -n 's/.*<form method="post" action="\([^"]*\)".*/\1/p' "$work/form" | head -n 1)"
[[ -n "$action" ]] || { report "erro: formulário de login não encontrado"; exit 1; }
origin="$(printf '%s' "$url" | sed -E 's#^(https?://[^/]+).*#\1#')"

status="$(curl -sS --noproxy "*" --max-time 20 -c "$work/jar" -b "$work/jar" -L -o "$work/page" -w '%{http_code}' \
  --data-urlencode "username=$user" --data-urlencode "password=$pass" "$origin$action")" \
  || { report "erro: o redirect não chegou"; exit 1; }
report "$status"
