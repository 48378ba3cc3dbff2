#!/usr/bin/env bash
# End-to-end runs of an active session against our test RDP server behind the test gateway, with
# the active probe driving the session and the server's record telling what it saw.
#   tests/e2e/testserver.sh GROUP PROBE      (TARNHOLLOW_TEST_RDP_SERVER: the server program)
set -euo pipefail
GROUP="$1"
PROBE="$2"
source "$(dirname "$0")/lib.sh" "testserver-$GROUP"

# start_probe [probe switches...]: the active probe through the gateway, logged on as TS_USER,
# ended after PROBE_TIMEOUT seconds (120 unless set).
start_probe() {
  coproc PROBE_IO {
    timeout "${PROBE_TIMEOUT:-120}" "$PROBE" --gateway "ws://127.0.0.1:$GW_PORT/" --user "$TS_USER" "$@" \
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

# flood_read_and_held TRIES BEFORE_MB MARGIN_MB: a new desktop size goes out behind a flood on
# the same stream; once the client took it (asked up to TRIES times) it has read everything
# before it, and its peak memory has grown by less than the margin since BEFORE_MB.
flood_read_and_held() {
  ts_command "resize 800 600"
  for _ in $(seq "$1"); do
    ask "wait-size 800 600 55000"
    [[ "$ANSWER" == "size 800x600" ]] && break
  done
  [[ "$ANSWER" == "size 800x600" ]] && echo "ok   the flood was read" || fail "the flood was read: $ANSWER"
  local now
  now=$(peak_mb)
  (((now - $2) < $3)) && echo "ok   the flood held: peak $2 -> $now MB" ||
    fail "the flood held: peak $2 -> $now MB"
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
reactivation)
  # The server adopts a new desktop size by Deactivate All and a new Demand Active: the frame
  # takes the new size, is painted again, and the session goes on. A reactivation whose
  # capabilities carry a chunk size outside 1600..16256 ends the session with its text.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  expect wait-frame frame "the first frame drawn"
  ts_command "resize 800 600"
  wait_record "^activated 2 800x600$" 10 || true
  expect "wait-size 800 600 10000" "size 800x600" "the frame takes the new size"
  expect wait-frame frame "the new frame drawn in full"
  expect "wait-pixel 799 599 336699 10000" "pixel ok" "the server's colour at the new corner"
  ts_command "resize 1280 720"
  expect "wait-size 1280 720 10000" "size 1280x720" "a second reactivation"
  expect wait-frame frame "the second new frame drawn in full"
  ts_command "reactivate-chunk 1599"
  expect "wait-end 10000" ended "the session ends on the bad chunk size"
  expect close "end: dropped" "the end is a drop"
  IFS= read -r -t 10 ANSWER <&"${PROBE_IO[0]}" || true
  [[ "$ANSWER" == "reason: erro na sessão: tamanho de bloco dos canais estáticos inválido na reativação; close do WebSocket: "* ]] &&
    echo "ok   the bad chunk size's text" || fail "the bad chunk size's text: $ANSWER"
  ;;
stall)
  # The server starts a reactivation and goes silent: the client's Confirm Active is never
  # read, the finalization never comes. A close then ends the session within the close limit
  # (3 s, plus the WebSocket's close), not when the server would have woken up.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  expect wait-frame frame "the first frame drawn"
  ts_command "stall-reactivation"
  # The client's answer waiting unread in the server's socket: the client is reactivating.
  wait_record "^stalled: the client sent more$" 30 || true
  started=$(date +%s%N)
  ask close
  took=$((($(date +%s%N) - started) / 1000000))
  [[ "$ANSWER" == "end: closed" ]] && echo "ok   closed on request" || fail "the end: $ANSWER"
  # The bound is 3 s and the WebSocket's close; the margin is for a loaded machine, well under
  # the 30 s the reactivation may last.
  ((took < 8000)) && echo "ok   ended in $took ms" || fail "the close took $took ms"
  ;;
limits)
  # What a server sends past the client's limits: a pointer larger than 384x384 shows the
  # default pointer and the session goes on; a desktop larger than 8192x8192 ends the session
  # with its text, before anything is allocated for it.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  expect wait-frame frame "the first frame drawn"
  ts_command "pointer 384"
  wait_record "^pointer 384x384 sent$" 10 || true
  expect "wait-pointer 384x384 10000" "pointer 384x384" "a pointer at the limit is shown"
  ts_command "pointer 385"
  wait_record "^pointer 385x385 sent$" 10 || true
  expect "wait-pointer default 10000" "pointer default" "one pixel more: the default pointer"
  ts_command "resize 800 600"
  expect "wait-size 800 600 10000" "size 800x600" "the session goes on"
  ts_command "resize 16000 16000"
  expect "wait-end 10000" ended "a desktop past the limit ends the session"
  expect close "end: dropped" "the end is a drop"
  IFS= read -r -t 10 ANSWER <&"${PROBE_IO[0]}" || true
  want="reason: erro na sessão: o servidor anunciou um desktop de 16000x16000, acima do limite de 8192x8192; close do WebSocket: "
  [[ "$ANSWER" == "$want"* ]] && echo "ok   the desktop's text" || fail "the desktop's text: $ANSWER"
  ;;
input)
  # Keys and buttons as the window builds them, to a server whose input capabilities announce
  # neither the horizontal wheel nor the X buttons: Pause is Control behind E1 and Num Lock,
  # Print Screen the extended 0x37; the horizontal turn and the X button are not sent, the
  # vertical turn is. Then a server that announces both gets them.
  start_test_server --input-no-hwheel --input-no-mousex
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  expect wait-frame frame "the first frame drawn"
  expect "sdl-key 72" sent "Pause"                     # SDL_SCANCODE_PAUSE
  expect "sdl-key 70" sent "Print Screen"              # SDL_SCANCODE_PRINTSCREEN
  expect "wheel 1 0" sent "a horizontal wheel turn"
  expect "xbutton 1" sent "the X1 button"
  expect "wheel 0 1" sent "a vertical wheel turn"
  # The vertical turn went last: once it is there, everything before it was handled.
  wait_record "^input mouse 0264 " 15 || true
  inputs() { grep -E '^input (key|mouse|mousex) ' "$TS_RECORD" | grep -v '^input mouse 0800 ' | cut -d' ' -f2-; }
  expected="key 1d e1 down
key 45 down
key 1d e1 up
key 45 up
key 37 e0 down
key 37 e0 up
mouse 0264 0 0"
  [[ "$(inputs)" == "$expected" ]] && echo "ok   the server got the keys and only the vertical turn" ||
    fail "the input recorded: $(inputs | tr '\n' '|')"
  expect close "end: closed" "closed on request"
  wait "$PROBE_IO_PID" 2>/dev/null || true

  : >"$TS_RECORD"
  start_test_server
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  expect wait-frame frame "second server: the first frame drawn"
  expect "wheel 1 0" sent "second server: a horizontal wheel turn"
  expect "xbutton 2" sent "second server: the X2 button"
  wait_record "^input mousex 0002 " 15 || true
  got="$(grep -E '^input (mouse 0464|mousex)' "$TS_RECORD" | cut -d' ' -f2,3)"
  [[ "$got" == $'mouse 0464\nmousex 8002\nmousex 0002' ]] &&
    echo "ok   second server: the horizontal turn and the X2 button sent" ||
    fail "second server: $(echo "$got" | tr '\n' '|')"
  expect close "end: closed" "second server: closed on request"
  ;;
display)
  # Monitor layouts: sizes asked for before the display control channel is ready wait, and only
  # the last goes out; with the channel open each resize goes out at once. The server follows
  # each layout with a reactivation to its size.
  start_test_server --disp --disp-follow
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  expect "resize 800 600" sent "a first resize sent before the channel is ready"
  expect "resize 900 700" sent "a second one"
  expect "resize 1000 720 125" sent "a third one"
  expect wait-frame frame "the first frame drawn"
  wait_record "^disp caps sent$" 10 || true
  wait_record "^disp layout 1 1000x720 scale 125$" 10 || true
  expect "wait-size 1000 720 10000" "size 1000x720" "the server followed the layout"
  if grep -Eq "^disp layout 1 (800x600|900x700)" "$TS_RECORD"; then
    fail "an earlier size was sent"
  else
    echo "ok   only the last size sent"
  fi
  expect "resize 1100 800" sent "a resize with the channel open"
  wait_record "^disp layout 1 1100x800 scale 100$" 10 || true
  expect "wait-size 1100 800 10000" "size 1100x800" "the server followed the second layout"
  [[ "$(grep -c '^disp layout' "$TS_RECORD")" == 2 ]] && echo "ok   each layout sent once" ||
    fail "layouts sent: $(grep -c '^disp layout' "$TS_RECORD")"
  expect close "end: closed" "closed on request"
  ;;
audio)
  # The PCM the server sends is what SDL plays: the disk driver writes the played samples to a
  # file, with silence around them.
  export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$WORK/played.raw"
  start_test_server --sound "$WORK/sent.raw"
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  expect wait-frame frame "the first frame drawn"
  wait_record "^sound client formats 1 pcm-index 0$" 10 || true
  wait_record "^sound sent 44100$" 10 || true
  # Every wave's samples in order and whole; a late wave (a loaded machine) may leave silence
  # before it, nothing else.
  played() {
    python3 -c 'import sys
s = open(sys.argv[1], "rb").read(); p = open(sys.argv[2], "rb").read()
if len(s) != 44100: sys.exit(1)
at = 0
for n in range(0, len(s), 8820):
    i = p.find(s[n:n + 8820], at)
    if i < 0 or p[at:i].strip(b"\0") and n: sys.exit(1)
    at = i + 8820' "$WORK/sent.raw" "$WORK/played.raw" 2>/dev/null
  }
  end=$((SECONDS + 15))
  until played || ((SECONDS >= end)); do sleep 0.2; done
  played && echo "ok   the samples played are the PCM sent" || fail "the PCM sent was not played"
  expect close "end: closed" "closed on request"
  ;;
audio-flood)
  # A server floods the audio channel with far more sound than can be played: what waits for
  # the device is bounded (the client's peak memory, VmHWM in /proc, grows little), and a close
  # in the middle of the stream ends the session within its bound (3 s and the WebSocket's
  # close; the margin is for a loaded machine).
  export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$WORK/played.raw"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
  start_test_server --sound "$WORK/sent.raw"
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  find_probe
  expect wait-frame frame "the first frame drawn"
  wait_record "^sound sent 44100$" 10 || true
  before=$(peak_mb)
  # 25 minutes of sound (132 MB of PCM) sent at once.
  ts_command "sound flood 15000"
  wait_record "^sound flood sent 15000$" 180 || true
  flood_read_and_held 3 "$before" 100
  started=$(date +%s%N)
  ask close
  took=$((($(date +%s%N) - started) / 1000000))
  [[ "$ANSWER" == "end: closed" ]] && echo "ok   closed on request" || fail "the end: $ANSWER"
  ((took < 8000)) && echo "ok   closed during the stream in $took ms" ||
    fail "the close during the stream took $took ms"
  ;;
disp-flood)
  # A hostile server opens 64 display control channels and starts on each a message announced
  # as 16 MiB that never ends (1 MiB of each come): the client sets room aside for two such
  # messages only and drops the rest as they come, with one WARN line; its peak memory (VmHWM
  # in /proc) grows by a few megabytes where holding every channel's bytes would take 64 MiB.
  # The margin is for a sanitizer build on a busy machine.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
  PROBE_TIMEOUT=600
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe --log "$WORK/probe.log"
  expect wait-frame frame "the first frame drawn"
  find_probe
  [[ -n "$PROBE_PID" ]] || exit 1
  wait_record "^dynamic ready$" 30 || true
  before=$(peak_mb)
  ts_command "disp flood 64 1048576"
  wait_record "^disp flood sent 64 1048576$" 180 || true
  flood_read_and_held 8 "$before" 40
  warned=$(grep -c "WARN tarnhollow_session_rdp::session: canais dinâmicos: mensagens demais em montagem, descartadas" "$WORK/probe.log" || true)
  [[ "$warned" == 1 ]] && echo "ok   one warning" || fail "warnings: $warned"
  expect "wait-pixel 10 10 336699 10000" "pixel ok" "the session goes on"
  expect close "end: closed" "closed on request"
  ;;
ending)
  # How the server ends the session gives the end text: the error info it set wins over the
  # ultimatum's reason, and names the end when the socket closes without an ultimatum. Save
  # Session Info leaves the session running. One client after another.
  start_test_server
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  # ends_with NAME COMMANDS... -- END REASON-PREFIX: one session ended by the server's commands.
  ends_with() {
    local name="$1"
    shift
    local commands=()
    while [[ "$1" != -- ]]; do commands+=("$1"); shift; done
    local want_end="$2" want_reason="$3"
    local n=$(grep -c '^activated' "$TS_RECORD" || true)
    start_probe
    expect wait-frame frame "$name: the first frame drawn"
    wait_record "^activated 1 " 10 >/dev/null || true
    for c in "${commands[@]}"; do ts_command "$c"; done
    expect "wait-end 10000" ended "$name: the session ended"
    expect close "end: $want_end" "$name: the end"
    IFS= read -r -t 10 ANSWER <&"${PROBE_IO[0]}" || true
    [[ "$ANSWER" == "reason: $want_reason"* ]] && echo "ok   $name: ${ANSWER#reason: }" ||
      fail "$name: the reason: $ANSWER"
    wait "$PROBE_IO_PID" 2>/dev/null || true
    wait_record "^closed " 10 >/dev/null || true
    cat "$TS_RECORD" >>"$WORK/records"
    : >"$TS_RECORD"
  }
  ends_with "server disconnect" "error-info 1" disconnect -- ended \
    "o servidor encerrou: server initiated disconnect; close do WebSocket: "
  ends_with "logoff by the user" "error-info 0xC" disconnect -- ended \
    "o servidor encerrou: user initiated disconnect; close do WebSocket: "
  ends_with "idle timeout" "error-info 3" disconnect -- ended \
    "o servidor encerrou: idle timeout; close do WebSocket: "
  ends_with "unknown error info" "error-info 0x1234" disconnect -- ended \
    "o servidor encerrou: server error info 0x00001234; close do WebSocket: "
  ends_with "no error info" disconnect -- ended \
    "o servidor encerrou: user initiated disconnect; close do WebSocket: "
  ends_with "save session info" "save-session logon" "save-session cookie" "error-info 1" \
    disconnect -- ended "o servidor encerrou: server initiated disconnect; close do WebSocket: "
  for what in logon cookie; do
    grep -q "^save session $what sent$" "$WORK/records" && echo "ok   save session $what sent" ||
      fail "save session $what not sent"
  done
  ends_with "a drop" drop -- dropped \
    "erro na sessão: a conexão com o servidor caiu; close do WebSocket: "
  # Error info and then the socket closed without the ultimatum: still the server's end.
  ends_with "idle timeout, then a drop" "error-info 3" drop -- ended \
    "o servidor encerrou: idle timeout; close do WebSocket: "
  ;;
reconnect)
  # The gateway drops the link: the supervisor waits 1 s, reissues the token at the service
  # (the gateway now takes only the new one) and tries again; the first two attempts are
  # refused, so the waits are 1, 2 and 4 s, and the third attempt resumes the session. The
  # server's end then stops the supervisor with its text. A close during a wait, and a drop
  # without a saved credential, end it with theirs.
  TS_USER=ana TS_DOMAIN=ACME TS_PASSWORD=senha-de-cred-pw-1
  start_test_server
  start_service
  NEW_TOKEN="reissued-$RANDOM$RANDOM"
  start_gateway normal --target "127.0.0.1:$TS_PORT" --next-token "$NEW_TOKEN" \
    --refuse-after-drop 2
  service_control POST /__control/session \
    "{\"proxyAddress\":\"ws://127.0.0.1:$GW_PORT/\",\"token\":\"$NEW_TOKEN\"}"
  supervised=(--domain "$TS_DOMAIN" --supervise "$SVC_URL" --log "$WORK/probe.log")
  start_probe "${supervised[@]}" --saved-credential cred-pw-1
  expect wait-frame frame "the first frame drawn"
  wait_record "^activated 1 " 10 || true
  kill -USR1 "$GW_PID"
  expect "wait-reconnecting 3 20000" "reconnecting 3" "three attempts announced"
  activations() { [[ "$(grep -c '^activated 1 ' "$TS_RECORD")" == 2 ]]; }
  end=$((SECONDS + 15))
  until activations || ((SECONDS >= end)); do sleep 0.1; done
  activations && echo "ok   the third attempt resumed the session" || fail "no second session"
  expect wait-frame frame "the resumed session drawn"
  ask reconnects
  # The probe times each wait from the status it sees, a moment after the window's timer
  # started: a few milliseconds short of the wait is the same wait (998 was seen under load).
  if [[ "$ANSWER" =~ ^reconnecting\ 1,2,3\ waits\ ([0-9]+),([0-9]+),([0-9]+)$ ]] &&
    ((BASH_REMATCH[1] >= 950 && BASH_REMATCH[1] < 3000 && BASH_REMATCH[2] >= 1950 &&
      BASH_REMATCH[2] < 4000 && BASH_REMATCH[3] >= 3950 && BASH_REMATCH[3] < 6000)); then
    echo "ok   waits of 1, 2 and 4 s before the attempts: $ANSWER"
  else
    fail "the attempts and their waits: $ANSWER"
  fi
  tokens="$(service_control GET /__control/requests | grep -o '"path":"[^"]*/token"' | wc -l)"
  [[ "$tokens" == 3 ]] && echo "ok   a token reissued before each attempt" ||
    fail "token requests: $tokens"
  ts_command "error-info 1"
  ts_command disconnect
  expect "wait-end 10000" ended "the server's end stops the supervisor"
  expect close "end: supervised clean=true" "a clean end"
  wait "$PROBE_IO_PID" 2>/dev/null || true
  logged() { grep -qF -- "$1" "$WORK/probe.log" && echo "ok   logged: $1" || fail "not logged: $1"; }
  logged "queda de transporte: erro na sessão: "
  logged "sessão encerrada: o servidor encerrou: server initiated disconnect; close do WebSocket: true"

  # A close during the backoff wait: the gateway refuses the first attempt, the second wait
  # (2 s) is cut short.
  TOKEN="$NEW_TOKEN"
  start_probe "${supervised[@]}" --saved-credential cred-pw-1
  expect wait-frame frame "second run: the first frame drawn"
  kill -USR1 "$GW_PID"
  expect "wait-reconnecting 2 10000" "reconnecting 2" "second run: the second attempt announced"
  expect close "end: supervised clean=true" "second run: the close during the wait is clean"
  wait "$PROBE_IO_PID" 2>/dev/null || true
  logged "sessão encerrada: a pessoa pediu o fim durante a reconexão"

  # No saved credential: the first drop ends the session and asks for a credential. A gateway
  # of its own, which refuses nothing.
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe "${supervised[@]}"
  expect wait-frame frame "third run: the first frame drawn"
  kill -USR1 "$GW_PID"
  expect "wait-end 10000" ended "third run: the drop ends the session"
  expect close "end: supervised clean=false" "third run: not clean"
  IFS= read -r -t 10 ANSWER <&"${PROBE_IO[0]}" || true
  [[ "$ANSWER" == credential_required ]] && echo "ok   third run: credential_required" ||
    fail "third run: $ANSWER"
  wait "$PROBE_IO_PID" 2>/dev/null || true
  logged "sessão encerrada: queda sem credencial guardada: erro na sessão: "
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
