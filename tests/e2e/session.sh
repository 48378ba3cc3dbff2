#!/usr/bin/env bash
# End-to-end runs of one connection attempt as the session window runs it (connect_and_run),
# with the session probe against the test gateway and the shadow server on a private Xvfb
# display.
#   tests/e2e/session.sh GROUP PROBE
# GROUP: shadow | faults
set -euo pipefail
GROUP="$1"
PROBE="$2"
source "$(dirname "$0")/lib.sh" session

# attempt NAME PASSWORD [probe args...]: runs the probe, leaves its output in OUT.
attempt() {
  local name="$1" password="$2"
  shift 2
  OUT="$(printf '%s\n%s\n' "$TOKEN" "$password" |
    timeout 90 "$PROBE" --gateway "ws://127.0.0.1:$GW_PORT/" --user alice "$@" 2>&1)" || {
    fail "$name: the probe failed"
    echo "$OUT" | sed 's/^/     /' >&2
  }
}

# expect_lines NAME LINE...: every line must be in OUT.
expect_lines() {
  local name="$1" ok=1 line
  shift
  for line in "$@"; do
    grep -qxF -- "$line" <<<"$OUT" || ok=0
  done
  if ((ok)); then
    echo "ok   $name"
  else
    fail "$name: wanted:"
    printf '     %s\n' "$@" >&2
    echo "   got:" >&2
    echo "$OUT" | sed 's/^/     /' >&2
  fi
}

# A TCP listener that accepts and never speaks: a target that never finishes the sequence.
start_mute_target() {
  # The listener picks its own free port and names it: a port chosen here beforehand could be
  # taken by another test in the meantime.
  local out="$WORK/mute-$RANDOM.port"
  node -e "const s = require('net').createServer(() => {});
s.listen(0, '127.0.0.1', () => console.log(s.address().port));" >"$out" &
  PIDS+=($!)
  for _ in $(seq 300); do
    MUTE_PORT="$(head -n1 "$out" 2>/dev/null || true)"
    [[ -n "$MUTE_PORT" ]] && return 0
    sleep 0.1
  done
  echo "the mute target did not listen" >&2
  exit 1
}

# check_records FILE: the client PDUs the gateway decoded match the connector configuration.
check_records() {
  node - "$1" <<'JS' || fail "client PDUs recorded by the gateway"
const fs = require('fs');
const records = fs.readFileSync(process.argv[2], 'utf8').trim().split('\n').map(JSON.parse);
const find = (t) => records.find((r) => r.type === t) ?? (() => { throw new Error('no ' + t); })();
const problems = [];
const want = (what, got, expected) => {
  if (JSON.stringify(got) !== JSON.stringify(expected))
    problems.push(`${what}: ${JSON.stringify(got)}, wanted ${JSON.stringify(expected)}`);
};
const data = find('clientData');
want('client name', data.core.clientName, 'tarnhollow');
want('client build', data.core.clientBuild, 0);
want('keyboard type', data.core.keyboardType, 4);
want('keyboard subtype', data.core.keyboardSubType, 0);
want('function keys', data.core.keyboardFunctionKey, 12);
want('IME file name', data.core.imeFileName, '');
want('product id', data.core.clientDigProductId, '');
want('connection type', data.core.connectionType, 6);
want('desktop', [data.core.desktopWidth, data.core.desktopHeight], [1024, 768]);
want('scale', data.core.desktopScaleFactor, 100);
want('32 bpp session wanted', (data.core.earlyCapabilityFlags & 0x0002) !== 0, true);
want('selected protocol echoed', [2, 8].includes(data.core.serverSelectedProtocol), true);
want('no standard RDP encryption', data.security.encryptionMethods, 0);
want('channels', data.channels, ['drdynvc', 'rdpsnd']);  // no clipboard, no printing
const info = find('clientInfo');
want('user', info.userName, 'alice');
want('domain', info.domain, '');
want('no password in the client info', info.passwordLength, 0);
want('alternate shell', info.alternateShell, '');
want('working dir', info.workingDir, '');
want('client address', [info.addressFamily, info.clientAddress], [2, '127.0.0.1']);
want('client dir', info.clientDir, '');
want('time zone', info.timeZoneEmpty, true);
want('performance flags', info.performanceFlags, 0x86);
want('automatic logon off', (info.flags & 0x8) === 0, true);
want('audio playback on', (info.flags & 0x80000) === 0, true);
want('compression 64K', info.flags & 0x1e80, 0x0280);
const confirm = find('confirmActive');
want('platform', confirm.general.osMajorType, 0);
want('fast-path output', (confirm.general.extraFlags & 0x1) !== 0, true);
want('colour depth', confirm.bitmap.preferredBitsPerPixel, 32);
want('lossy compression allowed', (confirm.bitmap.drawingFlags & 0x06) === 0x06, true);
want('server pointers', confirm.pointer.colorPointerCacheSize > 0, true);
want('keyboard layout', confirm.input.keyboardLayout, data.core.keyboardLayout);
want('bitmap codecs announced', confirm.capabilityTypes.includes(29), true);
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
JS
}

group_shadow() {
  start_xvfb
  winpr-hash -u alice -p 'S3cret!' -f sam >"$WORK/sam"
  start_shadow nla "/sam-file:$WORK/sam"
  # Something to see: a picture with text as the root window's background.
  convert -size 1024x768 -seed 7 plasma:fractal -font DejaVu-Sans -pointsize 40 \
    -annotate +100+200 'tarnhollow' "$WORK/background.png"
  # (display reports a failure even when the background was set.)
  DISPLAY="$XDISPLAY" display -window root "$WORK/background.png" || true
  local target="127.0.0.1:$SHADOW_PORT"

  start_gateway normal --target "$target" --record "$WORK/client.jsonl"
  attempt "first frame" 'S3cret!' --frame "$WORK/frame.ppm"
  expect_lines "right password: accepted, the first frame drawn, closed" "outcome: accepted" "end: closed"
  DISPLAY="$XDISPLAY" import -window root "$WORK/screen.png"
  # The screenshot has no cursor; the frame may have it drawn in: allow one cursor's pixels.
  local diff
  diff="$(compare -metric AE "$WORK/frame.ppm" "$WORK/screen.png" null: 2>&1 || true)"
  if [[ "$diff" =~ ^[0-9]+$ ]] && ((diff <= 32 * 32)); then
    echo "ok   frame equals the screenshot ($diff pixels differ)"
  else
    fail "frame against the screenshot: $diff"
  fi
  check_records "$WORK/client.jsonl" && echo "ok   client data, Client Info and Confirm Active"
  stop_gateway

  # The shadow server drops a wrong password without a code; the gateway's logon-failure
  # mode answers with STATUS_LOGON_FAILURE, which is a rejected credential on every attempt.
  start_gateway logon-failure --target "$target"
  attempt "rejected" 'S3cret!'
  expect_lines "refused credential: rejected, reported" "outcome: rejected" "end: reported"
  attempt "rejected on a reconnection" 'S3cret!' --reconnection
  expect_lines "refused credential on a reconnection: rejected, reported" "outcome: rejected" "end: reported"
  stop_gateway
  start_gateway normal --target "$target"
  attempt "wrong password" 'wrong'
  expect_lines "wrong password without a code: failed" "outcome: failed" \
    "message: falha na conexão: a conexão com o servidor caiu durante o logon" "end: reported"
  stop_gateway
}

group_faults() {
  start_mute_target
  start_gateway normal --target "127.0.0.1:$MUTE_PORT"
  attempt "logon limit" x --logon-limit-ms 1000
  expect_lines "a target that never finishes: the limit's text" "outcome: failed" \
    "message: falha na conexão: o alvo não concluiu o logon em 1 s" "end: reported"
  attempt "logon limit, reconnection" x --logon-limit-ms 1000 --reconnection
  expect_lines "a target that never finishes, reconnection: dropped" "outcome: none" "end: dropped" \
    "reason: falha na conexão: o alvo não concluiu o logon em 1 s"
  # The mute target never finishes the logon, so a close well after the gateway has opened
  # (even on a loaded machine) still comes before the logon.
  attempt "close before logon" x --close-after-ms 5000
  expect_lines "close before logon: failed" "outcome: failed" \
    "message: falha na conexão: a janela foi fechada antes do logon" "end: reported"
  attempt "close before logon, reconnection" x --close-after-ms 5000 --reconnection
  expect_lines "close before logon, reconnection: closed" "outcome: none" "end: closed"
  stop_gateway

  start_gateway silent
  attempt "gateway limit" x --gateway-limit-ms 1000
  expect_lines "a silent gateway: the limit's text" "outcome: failed" \
    "message: não foi possível abrir a conexão com o gateway: o gateway não respondeu em 1 s" "end: reported"
  attempt "close while the gateway opens" x --close-after-ms 300
  expect_lines "close while the gateway opens" "outcome: failed" \
    "message: a janela foi fechada antes de abrir a conexão" "end: reported"
  attempt "close while the gateway opens, reconnection" x --close-after-ms 300 --reconnection
  expect_lines "close while the gateway opens, reconnection" "outcome: none" "end: closed"
  stop_gateway

  start_gateway error-http
  attempt "gateway error" x
  expect_lines "gateway error" "outcome: failed" \
    "message: falha na conexão: o gateway recusou a conexão: general error (code 1); HTTP 403 forbidden" \
    "end: reported"
  attempt "gateway error, reconnection" x --reconnection
  expect_lines "gateway error, reconnection: dropped" "outcome: none" "end: dropped" \
    "reason: falha na conexão: o gateway recusou a conexão: general error (code 1); HTTP 403 forbidden"
  stop_gateway
}

case "$GROUP" in
  shadow) group_shadow ;;
  faults) group_faults ;;
  *)
    echo "unknown group $GROUP" >&2
    exit 2
    ;;
esac
exit "$FAILED"
