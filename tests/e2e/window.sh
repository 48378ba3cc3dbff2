#!/usr/bin/env bash
# End-to-end runs of the session window as a person uses it: `tarnhollow connect` starts
# tarnhollow-session, whose window opens on a private display with a window manager; the remote
# desktop is the shadow server on a second display, reached through the test gateway, with the
# service and identity provider peers behind the command-line program. What reaches the server
# is read on its display with standard X tools.
#   tests/e2e/window.sh GROUP CLI SESSION [APP]
# GROUP: desktop | outcomes | renewals | app | app-stalled (APP: the desktop application,
# tarnhollow-app; app-stalled holds the application still from the start of the session program
# until the session window is up, as a machine with cold caches does while it reads the
# application back from disk, so the application's notice comes due behind the session window)
set -euo pipefail
GROUP="$1"
CLI="$2"
SESSION="$3"
APP="${4:-}"

# The saved login goes to a keyring of this run's own: tests running beside it sign in and out
# of theirs.
if [[ "${TARNHOLLOW_E2E_BUS:-}" != 1 ]]; then
  keyring_home="$(mktemp -d /tmp/tarnhollow-window-keyring.XXXXXX)"
  mkdir -p "$keyring_home/home" "$keyring_home/data" "$keyring_home/runtime"
  chmod 700 "$keyring_home/runtime"
  rc=0
  HOME="$keyring_home/home" XDG_DATA_HOME="$keyring_home/data" \
    XDG_CONFIG_HOME="$keyring_home/home/.config" XDG_RUNTIME_DIR="$keyring_home/runtime" \
    TARNHOLLOW_E2E_BUS=1 dbus-run-session -- bash "$0" "$@" || rc=$?
  rm -rf "$keyring_home"
  exit "$rc"
fi
source "$(dirname "$0")/../../scripts/lib/keyring.sh"
start_unlocked_keyring tarnhollow-e2e

source "$(dirname "$0")/lib.sh" window
ACCESS=desk-fin
TITLE="Financeiro São Paulo"
# The saved credential of the demo catalog's access, as the service peer hands it out.
USER_NAME=ana
USER_DOMAIN=ACME
USER_PASSWORD=senha-de-cred-ana

# The peers stop when their standard input ends: a pipe held open here keeps them running.
mkfifo "$WORK/keep"
exec 7<>"$WORK/keep"
# start_peer NAME SCRIPT ARGS...: sets PEER_PORT.
start_peer() {
  local name="$1" script="$2"
  shift 2
  node "$ROOT/tests/peers/$script" "$@" <&7 >"$WORK/$name.out" 2>"$WORK/$name.err" &
  PIDS+=($!)
  for _ in $(seq 200); do
    PEER_PORT="$(sed -n 's/^port //p' "$WORK/$name.out" 2>/dev/null | head -n1)"
    [[ -n "$PEER_PORT" ]] && return 0
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$WORK/$name.err" >&2
  exit 1
}

service() {  # METHOD PATH [JSON]
  curl -sS --noproxy '*' --max-time 20 -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "$TARNHOLLOW_API_URL$2"
}

# The installed layout: the command-line program finds the session program beside itself. The
# session program there is a small stand-in that runs the real one unchanged and notes its
# reply lines and exit status for the checks.
install_programs() {
  mkdir -p "$WORK/bin"
  cp -l "$CLI" "$WORK/bin/tarnhollow" 2>/dev/null || cp "$CLI" "$WORK/bin/tarnhollow"
  cat >"$WORK/bin/tarnhollow-session" <<EOF
#!/usr/bin/env bash
rm -f "$WORK/session.exit"
touch "$WORK/session.started"
# X11 and the modules it loads keep a few blocks at exit that the leak checker reports; the
# exit status checked here is the program's own.
ASAN_OPTIONS="\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}detect_leaks=0" "$SESSION" "\$@" 2>>"$WORK/session.err" | tee --output-error=warn-nopipe -a "$WORK/replies"
echo "\${PIPESTATUS[0]}" >"$WORK/session.exit.tmp"
mv "$WORK/session.exit.tmp" "$WORK/session.exit"
EOF
  chmod +x "$WORK/bin/tarnhollow-session"
}

setup() {
  export XDG_DATA_HOME="$WORK/data" LANGUAGE=pt_BR LC_ALL=C.UTF-8
  mkdir -p "$XDG_DATA_HOME"
  LOG="$XDG_DATA_HOME/tarnhollow/tarnhollow.log"
  install_programs

  # The server's display, with flat blocks and large text to compare pictures by.
  start_xvfb 1024x768
  SERVER="$XDISPLAY"
  convert -size 1024x768 'xc:#204060' -fill '#c03010' -draw 'rectangle 100,100 500,400' \
    -fill '#30a050' -draw 'rectangle 600,300 900,700' -fill white -font DejaVu-Sans \
    -pointsize 72 -annotate +120+620 'tarnhollow' "$WORK/background.png"
  DISPLAY="$SERVER" display -window root "$WORK/background.png" || true
  winpr-hash -u "$USER_NAME" -p "$USER_PASSWORD" -d "$USER_DOMAIN" -f sam >"$WORK/sam"
  start_shadow nla "/sam-file:$WORK/sam"
  # Keys and buttons that reach the server's display.
  DISPLAY="$SERVER" xev -root -event keyboard -event button >"$WORK/xev.log" 2>&1 &
  PIDS+=($!)

  # Our display, with a window manager as a person's desktop has.
  start_xvfb 1600x1000
  CLIENT="$XDISPLAY"
  start_openbox "$CLIENT"

  start_peer idp idp.mjs
  export TARNHOLLOW_ISSUER="http://127.0.0.1:$PEER_PORT/realms/tarnhollow"
  start_peer service service.mjs --fixture "$ROOT/tests/peers/fixtures/demo.json" \
    --issuer "$TARNHOLLOW_ISSUER"
  export TARNHOLLOW_API_URL="http://127.0.0.1:$PEER_PORT"
  export BROWSER="$ROOT/tests/peers/test-browser.sh"
  login
  "$WORK/bin/tarnhollow" workspace use acme </dev/null >/dev/null
}

login() {
  "$WORK/bin/tarnhollow" login </dev/null >"$WORK/login.out" 2>&1 ||
    { cat "$WORK/login.out" >&2; echo "login failed" >&2; exit 1; }
}

# point_gateway PORT: the connection tokens of the service name this gateway.
point_gateway() {
  service POST /__control/session "{\"proxyAddress\":\"ws://127.0.0.1:$1/\",\"token\":\"$TOKEN\"}"
}

# connect [DISPLAY]: `tarnhollow connect`, its output in CONNECT_OUT and status in CONNECT_RC.
connect() {
  rm -f "$WORK/replies" "$WORK/session.exit"
  CONNECT_RC=0
  local display=(env -u DISPLAY -u WAYLAND_DISPLAY)
  [[ -n "${1:-}" ]] && display+=(DISPLAY="$1")
  CONNECT_OUT="$("${display[@]}" timeout 90 "$WORK/bin/tarnhollow" connect "$ACCESS" </dev/null 2>&1)" ||
    CONNECT_RC=$?
}

session_exited() { [[ -s "$WORK/session.exit" ]]; }

# expect_session NAME CODE REPLY...: the session program ended with CODE after exactly these
# reply lines.
expect_session() {
  local name="$1" code="$2"
  shift 2
  local end=$((SECONDS + 30))
  while ((SECONDS < end)) && ! session_exited; do sleep 0.1; done
  local want got
  want="$(printf '%s\n' "$@")"
  got="$(cat "$WORK/replies" 2>/dev/null || true)"
  if session_exited && [[ "$(cat "$WORK/session.exit")" == "$code" && "$got" == "$want" ]]; then
    echo "ok   $name"
  else
    fail "$name: exit $(cat "$WORK/session.exit" 2>/dev/null || echo none), wanted $code; lines:"
    echo "$got" | sed 's/^/     /' >&2
    echo "   wanted:" >&2
    echo "$want" | sed 's/^/     /' >&2
  fi
}

# ---- our window and the server's screen ----

window_size() {
  eval "$(DISPLAY="$CLIENT" xdotool getwindowgeometry --shell "$WID")"
  WIN_W="$WIDTH"
  WIN_H="$HEIGHT"
}

# same_picture: our window shows the server's screen scaled to the window, as drawn (nearest
# neighbour), within a tolerance for sampling at block edges and the server's cursor.
same_picture() {
  window_size
  DISPLAY="$CLIENT" import -window "$WID" "$WORK/ours.png" 2>/dev/null || return 1
  DISPLAY="$SERVER" import -window root "$WORK/server.png" 2>/dev/null || return 1
  convert "$WORK/server.png" -filter point -resize "${WIN_W}x${WIN_H}!" "$WORK/scaled.png"
  local diff
  diff="$(compare -metric AE -fuzz 8% "$WORK/ours.png" "$WORK/scaled.png" null: 2>&1 || true)"
  [[ "$diff" =~ ^[0-9]+$ ]] || return 1
  DIFF="$diff"
  ((diff * 100 <= WIN_W * WIN_H * 2))
}

server_pointer_at() { DISPLAY="$SERVER" xdotool getmouselocation | grep -q "^x:$1 y:$2 "; }
xev_count() { grep -c "$1" "$WORK/xev.log" || true; }

# click_at X Y: a click in our window lands on the server where the picture shows that point.
click_at() {
  window_size
  local ex=$(($1 * 1024 / WIN_W)) ey=$(($2 * 768 / WIN_H)) before
  before="$(xev_count ButtonRelease)"
  DISPLAY="$CLIENT" xdotool mousemove --window "$WID" "$1" "$2" click 1
  waits_for "click at $1,$2 of ${WIN_W}x${WIN_H} reaches the server at $ex,$ey" 15 \
    eval "(( \$(xev_count ButtonRelease) > $before )) && server_pointer_at $ex $ey" || {
    echo "     server pointer: $(DISPLAY="$SERVER" xdotool getmouselocation)" >&2
  }
}

# type_key KEY KEYCODE: a key typed in our window reaches the server as that X keycode.
type_key() {
  local before
  before="$(grep -c "keycode $2 " "$WORK/xev.log" || true)"
  DISPLAY="$CLIENT" xdotool key "$1"
  waits_for "key $1 reaches the server" 15 \
    eval "(( \$(grep -c 'keycode $2 ' '$WORK/xev.log' || true) > $before ))" || true
}

title_is() { [[ "$(DISPLAY="$CLIENT" xdotool getwindowname "$WID")" == "$1" ]]; }

group_desktop() {
  setup
  start_gateway normal --target "127.0.0.1:$SHADOW_PORT"
  point_gateway "$GW_PORT" >/dev/null
  local first_gateway="$GW_PID"

  connect "$CLIENT"
  if ((CONNECT_RC == 0)) && grep -qxF "Sessão aberta: $TITLE" <<<"$CONNECT_OUT"; then
    echo "ok   tarnhollow connect opens the session"
  else
    fail "tarnhollow connect: $CONNECT_RC: $CONNECT_OUT"
    exit 1
  fi
  WID="$(DISPLAY="$CLIENT" timeout 30 xdotool search --sync --onlyvisible --name '^Financeiro' | head -n1 || true)"
  [[ -n "$WID" ]] || {
    fail "no session window on the display"
    DISPLAY="$CLIENT" xwininfo -root -tree >&2 || true
    exit 1
  }
  echo "ok   the session window is on the display"

  DIFF=none
  waits_for "the window shows the server's screen, scaled to the window" 30 same_picture ||
    echo "     pixels that differ: $DIFF" >&2
  DISPLAY="$CLIENT" xdotool windowactivate --sync "$WID" 2>/dev/null || true
  click_at 640 400
  click_at 100 700
  type_key b 56

  # A window dragged to a new size: one resize request, 400 ms after the last change; the shadow
  # server never adopts it, so the picture is scaled and clicks are mapped by the same ratios.
  local mark before_t
  mark="$(wc -l <"$LOG")"
  before_t="$(date -u +%s.%N)"
  DISPLAY="$CLIENT" xdotool windowsize "$WID" 700 500 sleep 0.1 windowsize "$WID" 760 560 \
    sleep 0.1 windowsize "$WID" 800 600
  resize_logged() { tail -n +"$((mark + 1))" "$LOG" | grep -q 'resize pedido'; }
  waits_for "a resize request is logged" 15 resize_logged || true
  waits_for "the window shows the server's screen at its new size" 30 same_picture ||
    echo "     pixels that differ: $DIFF" >&2
  click_at 200 150
  click_at 790 590
  type_key c 54

  # Reconnection: the gateway goes away; the supervisor reissues the token through the service,
  # which now names another gateway, and the session comes back.
  start_gateway normal --target "127.0.0.1:$SHADOW_PORT"
  point_gateway "$GW_PORT" >/dev/null
  local tokens_before
  tokens_before="$(service GET /__control/requests | grep -o '/connections/desk-fin/token' | wc -l)"
  # Every title the window shows from now on.
  DISPLAY="$CLIENT" xprop -spy -id "$WID" _NET_WM_NAME >"$WORK/titles" 2>/dev/null &
  PIDS+=($!)
  waits_for "titles are watched" 10 grep -q . "$WORK/titles" || true
  kill "$first_gateway"
  waits_for "the title tells of the reconnection" 20 \
    grep -qF "\"$TITLE — Reconectando… tentativa 1 de 5\"" "$WORK/titles" ||
    sed 's/^/     /' "$WORK/titles" >&2
  waits_for "the session is back: the title is the name alone" 40 title_is "$TITLE" || true
  local tokens_after
  tokens_after="$(service GET /__control/requests | grep -o '/connections/desk-fin/token' | wc -l)"
  ((tokens_after == tokens_before + 1)) && echo "ok   one token reissued for the reconnection" ||
    fail "token requests: $tokens_before before, $tokens_after after"
  grep -q 'INFO tarnhollow_session_rdp::session: queda de transporte: .* tentativa=1' "$LOG" &&
    echo "ok   the drop is logged with its attempt" || fail "no drop logged"
  waits_for "after the reconnection the window shows the server's screen" 30 same_picture || true
  click_at 400 300

  # The resize sequence gave exactly one request, for the last size, at least 400 ms after it.
  local lines
  lines="$(tail -n +"$((mark + 1))" "$LOG" | grep 'resize pedido' || true)"
  if [[ "$(wc -l <<<"$lines")" == 1 && "$lines" == *"resize pedido width=800 height=600 scale=100" ]]; then
    local at
    at="$(date -u -d "$(cut -d' ' -f1 <<<"$lines")" +%s.%N)"
    if awk -v a="$at" -v b="$before_t" 'BEGIN { exit !(a - b >= 0.4) }'; then
      echo "ok   one resize request, 400 ms after the last change"
    else
      fail "the resize request came too early: $at against $before_t"
    fi
  else
    fail "resize requests: $lines"
  fi

  # Closing the window as a person does (the window manager's Alt+F4) ends the session cleanly.
  DISPLAY="$CLIENT" xdotool windowactivate --sync "$WID" key alt+F4 2>/dev/null || true
  expect_session "closing the window ends the session with exit 0" 0 '{"logon":"ok"}'
  grep -q 'sessão encerrada: a pessoa pediu o fim clean=true' "$LOG" &&
    echo "ok   the end is logged as clean" || fail "no clean end in the log"
}

group_outcomes() {
  setup
  # Accepted is the desktop group's first line; here the refused and failed logons.
  start_gateway logon-failure --target "127.0.0.1:$SHADOW_PORT"
  point_gateway "$GW_PORT" >/dev/null
  connect "$CLIENT"
  ((CONNECT_RC != 0)) && grep -q "O servidor recusou a credencial." <<<"$CONNECT_OUT" &&
    echo "ok   tarnhollow connect tells of the refused credential" ||
    fail "refused credential: $CONNECT_RC: $CONNECT_OUT"
  expect_session "refused credential: its line, exit 1" 1 '{"logon":"credential_rejected"}'
  service GET /__control/requests | grep -q 'CREDENTIAL_REJECTED' &&
    echo "ok   the refusal is reported to the service" || fail "no refusal reported"
  stop_gateway

  start_gateway error-http
  point_gateway "$GW_PORT" >/dev/null
  connect "$CLIENT"
  ((CONNECT_RC != 0)) || fail "failed logon: tarnhollow connect succeeded"
  expect_session "failed logon: the error line, exit 1" 1 \
    '{"logon":"error","message":"falha na conexão: o gateway recusou a conexão: general error (code 1); HTTP 403 forbidden"}'
  stop_gateway

  # No display at all: no window, and the launcher is told so.
  start_gateway normal --target "127.0.0.1:$SHADOW_PORT"
  point_gateway "$GW_PORT" >/dev/null
  connect ""
  ((CONNECT_RC != 0)) || fail "no display: tarnhollow connect succeeded"
  local end=$((SECONDS + 30))
  while ((SECONDS < end)) && ! session_exited; do sleep 0.1; done
  if [[ "$(cat "$WORK/session.exit" 2>/dev/null)" == 1 &&
    "$(cat "$WORK/replies")" == '{"logon":"error","message":"sem janela: '* ]]; then
    echo "ok   without a display: $(cat "$WORK/replies"), exit 1"
  else
    fail "without a display: $(cat "$WORK/replies" 2>/dev/null)"
  fi

  # A credential typed at the terminal that the service does not keep: a lost connection cannot
  # be resumed, and the launcher is told that a credential is required.
  login
  rm -f "$WORK/replies" "$WORK/session.exit"
  mkfifo "$WORK/typed.in"
  exec 8<>"$WORK/typed.in"
  DISPLAY="$CLIENT" script -qefc "$WORK/bin/tarnhollow connect app-planilhas" /dev/null <&8 \
    >"$WORK/typed.out" 2>&1 &
  PIDS+=($!)
  answer() { waits_for "prompt: $1" 30 grep -q "$1" "$WORK/typed.out" && printf '%s\n' "$2" >&8; }
  answer "Usuário" "$USER_DOMAIN\\$USER_NAME"
  answer "Senha de" "$USER_PASSWORD"
  answer "Guardar esta credencial" n
  waits_for "the typed credential opens the session" 60 grep -q "Sessão aberta: Planilhas" "$WORK/typed.out" ||
    sed 's/^/     /' "$WORK/typed.out" >&2
  stop_gateway
  expect_session "a drop without a kept credential: credential_required, exit 1" 1 \
    '{"logon":"ok"}' '{"logon":"credential_required"}'
  grep -q 'sessão encerrada: queda sem credencial guardada: .* clean=false' "$LOG" &&
    echo "ok   the end is logged as not clean" || fail "no unclean end in the log"
}

idp() {  # METHOD PATH [JSON]
  curl -sS --noproxy '*' --max-time 20 -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "${TARNHOLLOW_ISSUER%/realms/*}$2"
}

# grants KIND: how many token requests of that grant type the identity provider received, and
# how many of them it refused.
grants() {
  idp GET /_test/events | node -e '
    const kind = process.argv[1];
    const events = JSON.parse(require("fs").readFileSync(0, "utf8"))
      .filter((e) => e.endpoint === "token" && e.grant_type === kind);
    console.log(events.length, events.filter((e) => e.status !== 200).length);' "$1"
}

# One sign-in serves every opening: the command line renews the saved login before each one,
# and each session window renews from the login handed to it, with access tokens that live a
# few seconds so that the windows' own tokens expire between the openings. Afterwards the
# command line still lists the catalog without a new sign-in.
group_renewals() {
  setup
  idp POST /_test/switches '{"accessTokenTTL":3}' >/dev/null
  start_gateway normal --target "127.0.0.1:$SHADOW_PORT"
  point_gateway "$GW_PORT" >/dev/null
  local round
  for round in 1 2; do
    local mark=$SECONDS
    connect "$CLIENT"
    if ((CONNECT_RC == 0)) && grep -qxF "Sessão aberta: $TITLE" <<<"$CONNECT_OUT"; then
      echo "ok   opening $round: the session opens with the one sign-in"
    else
      fail "opening $round: $CONNECT_RC: $CONNECT_OUT"
      exit 1
    fi
    WID="$(DISPLAY="$CLIENT" timeout 30 xdotool search --sync --onlyvisible --name '^Financeiro' | head -n1 || true)"
    [[ -n "$WID" ]] || { fail "opening $round: no session window"; exit 1; }
    # The window's access token outlives its lifetime before the window closes.
    waits_for "opening $round: the access token of this opening has expired" 20 \
      eval "((SECONDS - mark >= 4))" || true
    DISPLAY="$CLIENT" xdotool windowactivate --sync "$WID" key alt+F4 2>/dev/null || true
    expect_session "opening $round: closing the window ends it with exit 0" 0 '{"logon":"ok"}'
  done
  local listing
  if listing="$("$WORK/bin/tarnhollow" ls </dev/null 2>&1)" && grep -q 'desk-fin' <<<"$listing"; then
    echo "ok   tarnhollow ls still works without a new sign-in"
  else
    fail "tarnhollow ls after the openings: $listing"
  fi
  read -r codes code_refusals <<<"$(grants authorization_code)"
  read -r renewals refusals <<<"$(grants refresh_token)"
  ((codes == 1)) && echo "ok   one sign-in at the identity provider" || fail "sign-ins: $codes"
  ((renewals >= 5 && refusals == 0)) && echo "ok   $renewals renewals, none refused" ||
    fail "renewals: $renewals, refused: $refusals"
}

# ---- the desktop application ----

# The catalog window of tarnhollow-app, once it is on the display.
catalog_window() {
  CATALOG="$(DISPLAY="$CLIENT" xdotool search --onlyvisible --name '^Tarn Hollow$' 2>/dev/null | head -n1)"
  [[ -n "$CATALOG" ]]
}
# The windows the window manager stacks, bottom first.
stacking() { DISPLAY="$CLIENT" xprop -root -notype _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,//g'; }
session_window() {
  WID="$(DISPLAY="$CLIENT" xdotool search --onlyvisible --name '^Financeiro' 2>/dev/null | head -n1)"
  [[ -n "$WID" ]]
}
active_window() { DISPLAY="$CLIENT" xdotool getactivewindow 2>/dev/null; }
# session_in_front: the session window is the active window and stacked above the catalog.
session_in_front() {
  [[ "$(active_window)" == "$WID" ]] || return 1
  local order
  order=" $(stacking | xargs printf '%d ')"
  local cat_at="${order%% $((CATALOG)) *}" ses_at="${order%% $((WID)) *}"
  [[ "$ses_at" != "$order" && ${#ses_at} -gt ${#cat_at} ]]
}
# dialogs_gone: no window of the application but the catalog is on the display (the notice
# that it connects closes once the session is open).
dialogs_gone() {
  local ids
  ids="$(DISPLAY="$CLIENT" xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | grep -vx "$CATALOG" || true)"
  [[ -z "$ids" ]]
}

# card_shown: the catalog shows its first card, the favourite desktop; sets CARD_X and CARD_Y, a
# point inside the card clear of its name and star. Cards are found by the accent strip along
# their top edge: the first row of the window's left part with a long run of its colour.
card_shown() {
  DISPLAY="$CLIENT" import -window "$CATALOG" "$WORK/catalog.png" 2>/dev/null || return 1
  local strip
  strip="$(convert "$WORK/catalog.png" -crop 400x700+0+0 +repage txt:- | grep -F '#9C74F7' |
    awk -F'[,: ]+' '{ n[$2]++; if (!($2 in x) || $1 < x[$2]) x[$2] = $1 }
      END { for (y in n) if (n[y] >= 150) print y, x[y] }' | sort -n | head -n1)"
  [[ -n "$strip" ]] || return 1
  CARD_Y=$((${strip% *} + 45))
  CARD_X=$((${strip#* } + 100))
}

# A person opens the desktop from the catalog of the desktop application, by a click on its
# card, a few times over: each time the session window comes up in front, as the active
# window above the catalog, and stays there once the application's notice has gone.
group_app() {
  [[ -x "$APP" ]] || { echo "no desktop application given" >&2; exit 2; }
  setup
  cp "$APP" "$WORK/bin/tarnhollow-app"
  cp "$(dirname "$APP")/libtarnhollow_catalog_ffi.so" "$(dirname "$APP")/tarnhollow-render" \
    "$WORK/bin/"
  start_gateway normal --target "127.0.0.1:$SHADOW_PORT"
  point_gateway "$GW_PORT" >/dev/null
  DISPLAY="$CLIENT" QT_QPA_PLATFORM=xcb "$WORK/bin/tarnhollow-app" >"$WORK/app.out" 2>"$WORK/app.err" &
  APP_PID=$!
  PIDS+=($APP_PID)
  # A failed step ends the run here, with the logs below.
  waits_for "the catalog window appears" 60 catalog_window || return 0
  DISPLAY="$CLIENT" xdotool windowmove --sync "$CATALOG" 0 0 windowsize --sync "$CATALOG" 1000 700
  waits_for "the catalog is loaded" 60 card_shown || return 0
  local round
  for round in 1 2 3 4; do
    rm -f "$WORK/replies" "$WORK/session.exit" "$WORK/session.started"
    DISPLAY="$CLIENT" xdotool mousemove --window "$CATALOG" "$CARD_X" "$CARD_Y" click 1
    # Once it has started the session program, the application stands still until the session
    # window is on the display.
    if [[ -n "${STALL:-}" ]]; then
      waits_for "opening $round: the session program starts" 30 test -e "$WORK/session.started" ||
        return 0
      kill -STOP "$APP_PID"
    fi
    waits_for "opening $round: the session window appears" 60 session_window ||
      { kill -CONT "$APP_PID"; tail -n 5 "$WORK/app.err" >&2; return 0; }
    [[ -z "${STALL:-}" ]] || kill -CONT "$APP_PID"
    # Launched by the application, the program is not a child of this script: it is stopped
    # with the rest at the end.
    PIDS+=($(DISPLAY="$CLIENT" xdotool getwindowpid "$WID" 2>/dev/null || true))
    waits_for "opening $round: the session is open" 60 grep -qsxF '{"logon":"ok"}' "$WORK/replies" ||
      return 0
    waits_for "opening $round: the application's notice has gone" 30 dialogs_gone || true
    waits_for "opening $round: the session window is the active window, above the catalog" 30 \
      session_in_front || {
      echo "     active $(active_window), session $WID, catalog $CATALOG; stacking: $(stacking)" >&2
    }
    DISPLAY="$CLIENT" xdotool windowactivate --sync "$WID" key alt+F4 2>/dev/null || true
    expect_session "opening $round: closing the window ends the session" 0 '{"logon":"ok"}'
  done
}

case "$GROUP" in
  desktop) group_desktop ;;
  app) group_app ;;
  app-stalled) STALL=1 group_app ;;
  outcomes) group_outcomes ;;
  renewals) group_renewals ;;
  *)
    echo "unknown group $GROUP" >&2
    exit 2
    ;;
esac
if ((FAILED)); then
  echo "--- log" >&2
  tail -n 40 "$LOG" >&2 || true
  echo "--- session program's errors" >&2
  tail -n 40 "$WORK/session.err" >&2 || true
fi
exit "$FAILED"
