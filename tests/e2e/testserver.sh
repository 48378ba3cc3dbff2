#!/usr/bin/env bash
# End-to-end runs of an active session against our test RDP server behind the test gateway, with
# the active probe driving the session and the server's record telling what it saw.
#   tests/e2e/testserver.sh GROUP PROBE      (TARNHOLLOW_TEST_RDP_SERVER: the server program)
set -euo pipefail
GROUP="$1"
PROBE="$2"
source "$(dirname "$0")/lib.sh" "testserver-$GROUP"

# start_probe: the active probe through the gateway, logged on as TS_USER.
start_probe() {
  coproc PROBE_IO {
    timeout 120 "$PROBE" --gateway "ws://127.0.0.1:$GW_PORT/" --user "$TS_USER" \
      2>>"$WORK/probe.err"
  }
  PIDS+=($!)
  printf '%s\n%s\n' "$TOKEN" "$TS_PASSWORD" >&"${PROBE_IO[1]}"
}

# ask ORDER: one order to the probe, its answer in ANSWER.
ask() {
  echo "$1" >&"${PROBE_IO[1]}"
  ANSWER=""
  IFS= read -r -t 60 ANSWER <&"${PROBE_IO[0]}" || true
}

# expect ORDER ANSWER NAME: the probe answers the order with exactly that answer.
expect() {
  ask "$1"
  [[ "$ANSWER" == "$2" ]] && echo "ok   $3" || fail "$3: got '$ANSWER'"
}

case "$GROUP" in
skeleton)
  # The server accepts our client, completes the activation and runs the channel manager.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  expect wait-frame frame "the first frame drawn"
  expect "wait-pixel 10 10 336699 10000" "pixel ok" "the server's colour in the frame"
  wait_record "^connected user=$TS_USER channels=.*drdynvc" 10 || true
  wait_record "^activated 1 1024x768$" 10 || true
  wait_record "^dynamic ready$" 10 || true
  expect close "end: closed" "closed on request"
  wait_record "^closed " 10 || true
  ;;
*)
  echo "unknown group $GROUP" >&2
  exit 2
  ;;
esac

if ((FAILED)); then
  echo "--- probe stderr" >&2
  tail -n 30 "$WORK/probe.err" >&2 || true
  echo "--- record" >&2
  cat "$TS_RECORD" >&2 || true
  echo "--- server log" >&2
  tail -n 30 "$WORK/test-server.log" >&2 || true
fi
exit "$FAILED"
