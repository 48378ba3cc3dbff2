#!/usr/bin/env bash
# End-to-end runs of the ways a session window ends that come from outside the session: the X
# server going away under it, and the signals a desktop or a terminal sends. The window probe
# (the real window, chrome and session thread) runs against our test RDP server behind the test
# gateway, under the sanitizer build as CI builds it.
#   tests/e2e/ending.sh GROUP WINDOW_PROBE   (TARNHOLLOW_TEST_RDP_SERVER: the server)
# Groups: display-lost, display-cut, display-frozen, destroyed, signals, unmapped, focus,
# lock-keys.
set -euo pipefail
GROUP="$1"
WINDOW="$2"
source "$(dirname "$0")/lib.sh" "ending-$GROUP"
LOG="$WORK/data/tarnhollow/tarnhollow.log"

# launch_window: the window probe on XDISPLAY, logged on as TS_USER; start_window also waits for
# the logon and sets WIN_PID. LEAKS: whether the leak checker runs at exit (X11 and the modules
# it loads keep a few blocks at a normal exit that it would report; after a lost display nothing
# of the exit handlers may run at all).
launch_window() {
  rm -f "$WORK/window.exit" "$WORK/window.out"
  (
    printf '%s\n%s\n' "$TOKEN" "$TS_PASSWORD" |
      DISPLAY="$XDISPLAY" XDG_DATA_HOME="$WORK/data" \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=$LEAKS" timeout -s KILL 120 \
        "$WINDOW" --gateway "ws://127.0.0.1:$GW_PORT/" --user "$TS_USER" --name Ending \
        ${PROBE_ARGS[@]+"${PROBE_ARGS[@]}"} >"$WORK/window.out" 2>"$WORK/window.err" || rc=$?
    echo "${rc:-0}" >"$WORK/window.exit.tmp"
    mv "$WORK/window.exit.tmp" "$WORK/window.exit"
  ) &
  PIDS+=($!)
}

start_window() {
  launch_window
  waits_for "the session is accepted" 60 grep -qsx '{"logon":"ok"}' "$WORK/window.out" || {
    cat "$WORK/window.err" >&2
    return 1
  }
  WIN_PID="$(pgrep -n -f "^$WINDOW --gateway ws://127.0.0.1:$GW_PORT/" || true)"
}

window_ended() { [[ -s "$WORK/window.exit" ]]; }

# ended_within NAME SECONDS: the window probe ends within SECONDS; ENDED_AFTER holds how long.
ended_within() {
  local start="$EPOCHREALTIME"
  local end=$((SECONDS + $2))
  while ((SECONDS < end)) && ! window_ended; do sleep 0.05; done
  ENDED_AFTER="$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
  if window_ended; then
    echo "ok   $1 (after ${ENDED_AFTER} s)"
  else
    fail "$1: still running after $2 s"
    # Where it waits, for whoever reads the failure.
    if [[ -n "${WIN_PID:-}" ]] && command -v gdb >/dev/null; then
      timeout 60 gdb -p "$WIN_PID" -batch -ex 'thread apply all bt 25' 2>/dev/null |
        grep -E '^(Thread|#)' | sed 's/^/     /' >&2 || true
    fi
    [[ -n "${WIN_PID:-}" ]] && kill -KILL "$WIN_PID" 2>/dev/null
    return 1
  fi
}

no_sanitizer_report() {
  if grep -qE 'Sanitizer|runtime error:' "$WORK/window.err"; then
    fail "$1: the sanitizer reported"
    sed 's/^/     /' "$WORK/window.err" | head -n 40 >&2
  else
    echo "ok   $1: no sanitizer report"
  fi
}

case "$GROUP" in
display-lost)
  # The X server is killed while the session runs, three times over: the window ends in order
  # (its text in the log and on standard output, the RDP connection closed) within seconds.
  start_test_server --paint 336699 --clip
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  LEAKS=1
  for run in 1 2 3; do
    start_xvfb
    XVFB_PID="${PIDS[-1]}"
    start_window || continue
    before="$(grep -c '^closed ' "$TS_RECORD" || true)"
    wait_record "^clip client-caps " 30 || true
    kill -KILL "$XVFB_PID"
    ended_within "run $run: the window ends after its display went away" 20 || continue
    [[ "$(cat "$WORK/window.exit")" == 1 ]] && echo "ok   run $run: exit code 1" ||
      fail "run $run: exit code $(cat "$WORK/window.exit")"
    # After the logon the launcher has its line; the loss goes to the log.
    [[ "$(cat "$WORK/window.out")" == '{"logon":"ok"}' ]] &&
      echo "ok   run $run: no reply line after the logon's" ||
      fail "run $run: reply lines: $(cat "$WORK/window.out")"
    grep -q 'WARN tarnhollow_session_rdp::window: sem janela: a conexão com o display X foi perdida' \
      "$LOG" && echo "ok   run $run: the loss is logged" || fail "run $run: no loss in the log"
    waits_for "run $run: the server saw the connection end" 10 \
      eval "(( \$(grep -c '^closed ' '$TS_RECORD' || true) > $before ))" || true
    no_sanitizer_report "run $run"
    : >"$LOG"
  done
  ;;
display-cut)
  # The display goes away while the program is still opening it (the keyboard layout read during
  # the start, then the window's own opening, with the connection already under way): each
  # connection to it is cut after a few requests. The launcher is told, nothing is left running.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_xvfb
  REAL="/tmp/.X11-unix/X${XDISPLAY#:}"
  CUT=""
  for _ in $(seq 50); do
    n=$((600 + RANDOM % 300))
    [[ -e "/tmp/.X$n-lock" || -e "/tmp/.X11-unix/X$n" ]] && continue
    node "$(dirname "$0")/cut_display.mjs" "$n" "$REAL" 6 >"$WORK/cut.out" 2>"$WORK/cut.err" &
    PIDS+=($!)
    waits_for "the cut display listens" 10 grep -qsx ready "$WORK/cut.out" && { CUT=":$n"; break; }
  done
  [[ -n "$CUT" ]] || exit 1
  XDISPLAY="$CUT"
  LEAKS=0
  launch_window
  ended_within "the window ends when its display goes away while being opened" 30 || true
  [[ "$(cat "$WORK/window.exit" 2>/dev/null)" == 1 ]] && echo "ok   exit code 1" ||
    fail "exit code $(cat "$WORK/window.exit" 2>/dev/null)"
  case "$(cat "$WORK/window.out")" in
    '{"logon":"error","message":"sem janela: '*'"}') echo "ok   the launcher is told: $(cat "$WORK/window.out")" ;;
    *) fail "reply lines: $(cat "$WORK/window.out")" ;;
  esac
  grep -q 'WARN tarnhollow_session_rdp::keyboard: a conexão com o display X caiu' "$LOG" &&
    echo "ok   the keyboard layout read survives the loss" || fail "no loss in the layout read"
  no_sanitizer_report "display cut"
  ;;
display-frozen)
  # An X server that stops answering (SIGSTOP) never keeps the program: frozen before the start,
  # the layout read gives up; frozen before the window meets it, the window's opening gives up,
  # a close signal meanwhile included; frozen under a running session, the session ends as after
  # a lost display. Each within the display's bound of 5 s, with the launcher told.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  LEAKS=0
  start_xvfb
  XVFB_PID="${PIDS[-1]}"
  kill -STOP "$XVFB_PID"
  launch_window
  ended_within "frozen at the start: the layout read gives up" 30 || true
  [[ "$(cat "$WORK/window.exit" 2>/dev/null)" == 1 ]] && echo "ok   exit code 1" ||
    fail "exit code $(cat "$WORK/window.exit" 2>/dev/null)"
  [[ "$(cat "$WORK/window.out")" == "{\"logon\":\"error\",\"message\":\"sem janela: o display X $XDISPLAY não respondeu em 5 s\"}" ]] &&
    echo "ok   the launcher is told" || fail "reply lines: $(cat "$WORK/window.out")"
  # The window meets the frozen display first; a close signal while it waits changes nothing
  # of the bound (the window thread is inside Xlib), and the launcher hears of the display.
  PROBE_ARGS=(--layout 409)
  : >"$LOG"
  launch_window
  # The session thread starts once the window hears close signals.
  waits_for "the session has begun" 30 grep -qs 'INFO tarnhollow_session_rdp::session' "$LOG" || true
  WIN_PID="$(pgrep -n -f "^$WINDOW --gateway ws://127.0.0.1:$GW_PORT/" || true)"
  [[ -n "$WIN_PID" ]] && kill -TERM "$WIN_PID" 2>/dev/null || true
  ended_within "frozen before the window: its opening gives up" 30 || true
  [[ "$(cat "$WORK/window.exit" 2>/dev/null)" == 1 ]] && echo "ok   exit code 1" ||
    fail "exit code $(cat "$WORK/window.exit" 2>/dev/null)"
  [[ "$(cat "$WORK/window.out")" == "{\"logon\":\"error\",\"message\":\"sem janela: o display X $XDISPLAY não respondeu em 5 s\"}" ]] &&
    echo "ok   the launcher is told" || fail "reply lines: $(cat "$WORK/window.out")"
  kill -CONT "$XVFB_PID"
  # Frozen under a running session: the RDP connection is closed and the program ends.
  : >"$LOG"
  start_window || exit 1
  before="$(grep -c '^closed ' "$TS_RECORD" || true)"
  kill -STOP "$XVFB_PID"
  ended_within "frozen under a session: the program ends" 40 || true
  [[ "$(cat "$WORK/window.exit" 2>/dev/null)" == 1 ]] && echo "ok   exit code 1" ||
    fail "exit code $(cat "$WORK/window.exit" 2>/dev/null)"
  [[ "$(cat "$WORK/window.out")" == '{"logon":"ok"}' ]] &&
    echo "ok   no reply line after the logon's" || fail "reply lines: $(cat "$WORK/window.out")"
  grep -qF "WARN tarnhollow_session_rdp::window: sem janela: o display X $XDISPLAY não respondeu em 5 s" "$LOG" &&
    echo "ok   the end is logged" || fail "no end in the log"
  waits_for "the server saw the connection end" 10 \
    eval "(( \$(grep -c '^closed ' '$TS_RECORD' || true) > $before ))" || true
  kill -CONT "$XVFB_PID"
  ;;
lock-keys)
  # Caps Lock and Num Lock on at the local keyboard reach the server as the session becomes
  # active, and again whenever the window gets the focus back, as they are then.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_xvfb
  export DISPLAY="$XDISPLAY"
  start_openbox
  LEAKS=0
  xdotool key Caps_Lock Num_Lock
  syncs() { grep '^input sync ' "$TS_RECORD" | cut -d' ' -f3 | tr '\n' ' '; }
  start_window || exit 1
  wait_record "^input sync " 30 || true
  # Caps Lock 4, Num Lock 2.
  [[ "$(syncs)" =~ ^(6 )+$ ]] && echo "ok   at activation: Caps Lock and Num Lock on" ||
    fail "toggle states at activation: $(syncs)"
  session_window() { WID="$(xdotool search --onlyvisible --name '^Ending' 2>/dev/null | head -n1)"; [[ -n "$WID" ]]; }
  waits_for "the session window is there" 30 session_window || exit 1
  xev -name other-window -geometry 300x200+50+50 >/dev/null 2>&1 &
  PIDS+=($!)
  other_window() { OTHER="$(xdotool search --onlyvisible --name '^other-window$' | head -n1)"; [[ -n "$OTHER" ]]; }
  waits_for "the other window appears" 30 other_window || exit 1
  xdotool windowactivate --sync "$OTHER" 2>/dev/null || true
  # Caps Lock is turned off in the other window; the session window then gets the focus back.
  xdotool key Caps_Lock
  xdotool windowactivate --sync "$WID" 2>/dev/null || true
  wait_record "^input sync 2$" 30 || echo "     toggle states: $(syncs)" >&2
  ;;
destroyed)
  # Another program destroys the session window under a running session: the program ends in
  # order (its text in the log, the RDP connection closed) instead of exiting inside Xlib.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_xvfb
  LEAKS=0
  start_window || exit 1
  before="$(grep -c '^closed ' "$TS_RECORD" || true)"
  session_window() { WID="$(DISPLAY="$XDISPLAY" xdotool search --name '^Ending' 2>/dev/null | head -n1)"; [[ -n "$WID" ]]; }
  waits_for "the session window is there" 30 session_window || exit 1
  DISPLAY="$XDISPLAY" xdotool windowclose "$WID"
  ended_within "the program ends after its window was destroyed" 30 || true
  [[ "$(cat "$WORK/window.exit" 2>/dev/null)" == 1 ]] && echo "ok   exit code 1" ||
    fail "exit code $(cat "$WORK/window.exit" 2>/dev/null)"
  grep -q 'WARN tarnhollow_session_rdp::window: sem janela: outro programa destruiu a janela' "$LOG" &&
    echo "ok   the end is logged" || fail "no end in the log"
  waits_for "the server saw the connection end" 10 \
    eval "(( \$(grep -c '^closed ' '$TS_RECORD' || true) > $before ))" || true
  no_sanitizer_report "window destroyed"
  ;;
signals)
  # SIGTERM and SIGHUP close the session as closing the window does: a clean end, exit 0.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_xvfb
  LEAKS=0
  for signal in TERM HUP; do
    start_window || continue
    kill "-$signal" "$WIN_PID"
    ended_within "SIG$signal ends the window" 15 || continue
    [[ "$(cat "$WORK/window.exit")" == 0 ]] && echo "ok   SIG$signal: exit code 0" ||
      fail "SIG$signal: exit code $(cat "$WORK/window.exit")"
    grep -q 'sessão encerrada: a pessoa pediu o fim clean=true' "$LOG" &&
      echo "ok   SIG$signal: the end is logged as clean" || fail "SIG$signal: no clean end logged"
    no_sanitizer_report "SIG$signal"
    : >"$LOG"
  done
  # The connection starts before the window is on screen; the MCS connect still carries the
  # size the window was made with, not a default.
  window_size_sent() {
    grep -q '^connected ' "$TS_RECORD" && ! grep '^connected ' "$TS_RECORD" | grep -qv ' size=1280x800$'
  }
  check "every connection asked for the window's own size" window_size_sent
  ;;
unmapped)
  # A window manager that stopped answering holds the window's map request for ever: the window
  # gives up after its bound and says so, instead of waiting with it.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_xvfb
  start_openbox
  kill -STOP "$WM_PID"
  LEAKS=0
  launch_window
  ended_within "the window gives up on a map that never comes" 60 || true
  [[ "$(cat "$WORK/window.exit" 2>/dev/null)" == 1 ]] && echo "ok   exit code 1" ||
    fail "exit code $(cat "$WORK/window.exit" 2>/dev/null)"
  [[ "$(cat "$WORK/window.out")" == '{"logon":"error","message":"sem janela: o display não mostrou a janela a tempo"}' ]] &&
    echo "ok   the launcher is told" || fail "reply lines: $(cat "$WORK/window.out")"
  # A close signal while the window waits for that map (the connection already waits for the
  # window's size) ends the wait at once, in the words of a close rather than of the map's bound.
  : >"$LOG"
  launch_window
  waits_for "the connection waits for the window" 60 grep -qs 'CredSSP concluído' "$LOG"
  WIN_PID="$(pgrep -n -f "^$WINDOW --gateway ws://127.0.0.1:$GW_PORT/" || true)"
  kill -TERM "$WIN_PID"
  ended_within "SIGTERM ends the wait for the map" 60 || true
  [[ "$(cat "$WORK/window.exit" 2>/dev/null)" == 1 ]] && echo "ok   SIGTERM: exit code 1" ||
    fail "SIGTERM: exit code $(cat "$WORK/window.exit" 2>/dev/null)"
  [[ "$(cat "$WORK/window.out")" == '{"logon":"error","message":"a janela foi fechada antes de aparecer na tela"}' ]] &&
    echo "ok   SIGTERM: the launcher is told of the close" || fail "SIGTERM: reply lines: $(cat "$WORK/window.out")"
  kill -CONT "$WM_PID"
  ;;
focus)
  # Not an end, but the same window on a display with a window manager: opened by a launcher
  # (which hands it a startup token) while the user works in another window, the session window
  # comes up as the active window, as a person expects of the window they just asked for.
  # FOCUS_ORDER=none starts it without a token, as from a terminal, to see the other side.
  start_test_server --paint 336699
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_xvfb
  export DISPLAY="$XDISPLAY"
  start_openbox
  xev -name other-window -geometry 300x200+50+50 >/dev/null 2>&1 &
  PIDS+=($!)
  other_window() { OTHER="$(xdotool search --onlyvisible --name '^other-window$' | head -n1)"; [[ -n "$OTHER" ]]; }
  waits_for "the other window appears" 30 other_window || exit 1
  # The user clicks in the other window: the window manager's latest user action is there.
  xdotool mousemove --window "$OTHER" 100 100 click 1
  other_active() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$OTHER" ]]; }
  waits_for "the other window has the focus" 30 other_active || exit 1
  LEAKS=0
  if [[ "${FOCUS_ORDER:-token}" == none ]]; then
    launch_window
  else
    DESKTOP_STARTUP_ID="tarnhollow-session-test-$$" launch_window
  fi
  session_window() { WID="$(xdotool search --onlyvisible --name '^Ending' 2>/dev/null | head -n1)"; [[ -n "$WID" ]]; }
  waits_for "the session window appears" 60 session_window || exit 1
  session_active() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$WID" ]]; }
  waits_for "the session window is the active window" 30 session_active ||
    echo "     active $(xdotool getactivewindow 2>/dev/null) session $WID other $OTHER" >&2
  if [[ "${FOCUS_ORDER:-token}" != none ]]; then
    check "the token is on the window" \
      bash -c "xprop -id $WID _NET_STARTUP_ID | grep -qF '\"tarnhollow-session-test-$$\"'"
    check "the window carries a user time" \
      bash -c "xprop -id $WID _NET_WM_USER_TIME | grep -q '= [1-9]'"
  fi
  ;;
*)
  echo "unknown group $GROUP" >&2
  exit 2
  ;;
esac
if ((FAILED)); then
  echo "--- window's errors" >&2
  tail -n 40 "$WORK/window.err" >&2 || true
  echo "--- log" >&2
  tail -n 40 "$LOG" >&2 || true
fi
exit "$FAILED"
