# Shared pieces of the end-to-end scripts: the work folder and its cleanup, free ports, the test
# gateway, a private Xvfb display and the shadow server on it.
#   source tests/e2e/lib.sh NAME   (NAME names the work folder)
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
GATEWAY="$ROOT/tests/peers/gateway.mjs"
[[ -d "$ROOT/tests/peers/node_modules/ws" ]] || {
  echo "tests/peers/node_modules is missing: run scripts/install-deps" >&2
  exit 1
}

WORK="$(mktemp -d "/tmp/tarnhollow-$1.XXXXXX")"
PIDS=()
# gone PID: the process has ended (a child not yet waited for counts as ended).
gone() {
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" || return 0
  [[ -z "$state" || "$state" == Z ]]
}
# The processes stop one at a time, the last started first: the programs under test before the
# servers and displays they use, so that none of them sees its display or peer vanish while it
# is being stopped. Each has 5 seconds after SIGTERM, then is killed.
cleanup() {
  local i p
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    p="${PIDS[i]}"
    kill "$p" 2>/dev/null || continue
    for _ in $(seq 50); do
      gone "$p" && break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$WORK"
}
trap cleanup EXIT
FAILED=0
TOKEN="token-$RANDOM$RANDOM"

fail() {
  echo "FAIL $*" >&2
  FAILED=1
}

# waits_for NAME SECONDS COMMAND...: until the command succeeds.
waits_for() {
  local name="$1" secs="$2"
  shift 2
  local end=$((SECONDS + secs))
  while ((SECONDS < end)); do
    "$@" && { echo "ok   $name"; return 0; }
    sleep 0.1
  done
  fail "$name"
  return 1
}

# check NAME COMMAND...: once.
check() {
  local name="$1"
  shift
  if "$@"; then echo "ok   $name"; else fail "$name"; fi
}

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    if ! ss -Hltn "sport = :$p" | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# start_gateway MODE [node args...]: starts a gateway, sets GW_PORT and GW_PID.
start_gateway() {
  local mode="$1"
  shift
  local out="$WORK/gw-$mode-$RANDOM.out"
  node "$GATEWAY" --token "$TOKEN" --mode "$mode" "$@" >"$out" 2>"$out.err" &
  PIDS+=($!)
  GW_PID=$!
  for _ in $(seq 100); do
    GW_PORT="$(head -n1 "$out" 2>/dev/null || true)"
    [[ -n "$GW_PORT" ]] && return 0
    kill -0 "$GW_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "gateway ($mode) did not start:" >&2
  cat "$out.err" >&2
  exit 1
}

stop_gateway() {
  kill "$GW_PID" 2>/dev/null || true
  wait "$GW_PID" 2>/dev/null || true
}

# start_xvfb [WxH]: a private display (1024x768 unless given), sets XDISPLAY.
start_xvfb() {
  export HOME="$WORK" XDG_CONFIG_HOME="$WORK/config"
  mkdir -p "$XDG_CONFIG_HOME"
  local file="$WORK/display-$RANDOM"
  # -displayfd picks a free number. -noreset: when its last client leaves, Xvfb would otherwise
  # reset and refuse connections for a moment (a picture tool that just exited, then the shadow
  # server failing to open the display).
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "${1:-1024x768}x24" 3>"$file" >>"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    [[ -s "$file" ]] && break
    sleep 0.1
  done
  [[ -s "$file" ]] || { echo "Xvfb did not start" >&2; exit 1; }
  XDISPLAY=":$(head -n1 "$file")"
}

# start_openbox [DISPLAY]: openbox on the display (XDISPLAY unless given), its log in
# $WORK/openbox.log; sets WM_PID. Returns once openbox runs its start-up command, which it does
# after it took over the screen and managed the windows already there: its check window on the
# root shows earlier, and a window mapped between the two is sometimes never managed, nor shown.
start_openbox() {
  local ready="$WORK/openbox-ready-$RANDOM"
  DISPLAY="${1:-$XDISPLAY}" openbox --sm-disable --startup "touch '$ready'" \
    >>"$WORK/openbox.log" 2>&1 &
  WM_PID=$!
  PIDS+=($WM_PID)
  for _ in $(seq 600); do
    [[ -e "$ready" ]] && return 0
    gone "$WM_PID" && break
    sleep 0.1
  done
  echo "openbox did not start:" >&2
  tail -n 20 "$WORK/openbox.log" >&2
  exit 1
}

# start_shadow SECURITY [args...]: the shadow server on 127.0.0.1 with the given security on
# XDISPLAY, sets SHADOW_PORT. A port taken in the meantime is retried with another.
start_shadow() {
  local sec="$1"
  shift
  local attempt pid log="$WORK/shadow-$sec.log"
  for attempt in 1 2 3 4 5; do
    SHADOW_PORT="$(free_port)"
    DISPLAY="$XDISPLAY" freerdp-shadow-cli /bind-address:127.0.0.1 "/port:$SHADOW_PORT" \
      "/sec:$sec" "$@" >"$log" 2>&1 &
    pid=$!
    PIDS+=($pid)
    for _ in $(seq 150); do
      ss -Hltn "sport = :$SHADOW_PORT" | grep -q . && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "the shadow server did not listen:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

# start_test_server [switches...]: our test RDP server (tests/rdpserver) on 127.0.0.1 with TLS
# and NLA for TS_USER / TS_PASSWORD; the switches go to the server (feature switches such as
# --paint RRGGBB). Sets TS_PORT, TS_PID and TS_RECORD, the record file the server appends its
# lines to; `ts_command LINE` hands a command line to the features (through the FIFO
# TS_CONTROL). The program is $TARNHOLLOW_TEST_RDP_SERVER (ctest sets it). Put the gateway in
# front with: start_gateway normal --target "127.0.0.1:$TS_PORT"
# (TS_DOMAIN, when set, is the logon's domain.)
TS_USER=alice
TS_PASSWORD='S3cret!'
start_test_server() {
  local server="${TARNHOLLOW_TEST_RDP_SERVER:?set TARNHOLLOW_TEST_RDP_SERVER to the test server}"
  local log="$WORK/test-server.log" pid
  TS_RECORD="$WORK/test-server.record"
  TS_CONTROL="$WORK/test-server.control"
  [[ -p "$TS_CONTROL" ]] || mkfifo "$TS_CONTROL"
  if [[ ! -s "$WORK/ts.key" ]]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
      -keyout "$WORK/ts.key" -out "$WORK/ts.crt" >/dev/null 2>&1
    winpr-hash -u "$TS_USER" -p "$TS_PASSWORD" ${TS_DOMAIN:+-d "$TS_DOMAIN"} -f sam >"$WORK/ts.sam"
  fi
  for _ in 1 2 3 4 5; do
    TS_PORT="$(free_port)"
    : >"$TS_RECORD"
    ASAN_OPTIONS=detect_leaks=0 WLOG_LEVEL="${WLOG_LEVEL:-ERROR}" "$server" --port "$TS_PORT" \
      --cert "$WORK/ts.crt" --key "$WORK/ts.key" --sam "$WORK/ts.sam" --record "$TS_RECORD" \
      --control "$TS_CONTROL" "$@" >>"$log" 2>&1 &
    pid=$!
    PIDS+=($pid)
    for _ in $(seq 100); do
      grep -q '^listening' "$TS_RECORD" 2>/dev/null && { TS_PID=$pid; return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "the test RDP server did not listen:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

# wait_record PATTERN SECONDS: until a line of the test server's record matches the extended
# regular expression; prints "ok   PATTERN" or fails.
wait_record() {
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    grep -Eq -- "$1" "$TS_RECORD" && { echo "ok   record: $1"; return 0; }
    sleep 0.1
  done
  fail "record: no line matching $1"
  return 1
}

# ts_command LINE: one command line to the test server's features (taken once a client is
# active).
ts_command() {
  # Bounded: a server that died leaves no reader, and opening the FIFO would wait for ever.
  timeout 5 bash -c 'echo "$1" >"$2"' _ "$1" "$TS_CONTROL" || fail "command not taken: $1"
}

# start_service: the service peer (tests/peers/service.mjs, bearer "test-token"), sets SVC_URL.
# It lives as long as this shell keeps its standard input open.
start_service() {
  local out="$WORK/service.out"
  mkfifo "$WORK/service.in"
  node "$ROOT/tests/peers/service.mjs" <"$WORK/service.in" >"$out" 2>"$out.err" &
  PIDS+=($!)
  exec {SVC_IN}>"$WORK/service.in"
  for _ in $(seq 100); do
    grep -q '^port ' "$out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^port ' "$out" || { echo "the service peer did not start" >&2; cat "$out.err" >&2; exit 1; }
  SVC_URL="http://127.0.0.1:$(sed -n 's/^port //p' "$out" | head -n1)"
}

# service_control METHOD PATH [JSON]: one call to the service peer's control endpoints.
service_control() {
  curl -sf -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$SVC_URL$2"
}

# The window probe's process, sets PROBE_PID; peak_mb is its peak
# memory (VmHWM in /proc) in MiB.
find_probe() {
  local exe p
  exe="$(readlink -f "$PROBE")"
  PROBE_PID=""
  for _ in $(seq 100); do
    for p in $(pgrep -f -- "--gateway ws://127.0.0.1:$GW_PORT/" || true); do
      [[ "$(readlink -f "/proc/$p/exe" 2>/dev/null)" == "$exe" ]] && PROBE_PID=$p
    done
    [[ -n "$PROBE_PID" ]] && return 0
    sleep 0.1
  done
  fail "the probe's process was not found"
}
peak_mb() {
  echo $(($(awk '/^VmHWM:/ {print $2}' "/proc/$PROBE_PID/status" 2>/dev/null || echo 0) / 1024))
}
