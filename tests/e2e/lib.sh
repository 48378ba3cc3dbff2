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
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
FAILED=0
TOKEN="token-$RANDOM$RANDOM"

fail() {
  echo "FAIL $*" >&2
  FAILED=1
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
  # -displayfd picks a free number.
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${1:-1024x768}x24" 3>"$file" >>"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    [[ -s "$file" ]] && break
    sleep 0.1
  done
  [[ -s "$file" ]] || { echo "Xvfb did not start" >&2; exit 1; }
  XDISPLAY=":$(head -n1 "$file")"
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
