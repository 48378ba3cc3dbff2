#!/usr/bin/env bash
# End-to-end run of the session window on a display with a window manager, as a person uses
# it: its identity as the shell sees it, the keyboard layout the remote side is told, the
# toolbar library beside the program, maximise turning into full screen, the toolbar showing
# and hiding, Alt+Tab going to the remote session while full screen, and the toolbar's buttons.
# The window runs against the test gateway (which records the client's PDUs) and the shadow
# server on a second display, whose keyboard events xev records.
#   tests/e2e/chrome.sh WINDOW_PROBE BAR_RECORDER_LIBRARY
set -euo pipefail
PROBE="$1"
BAR="$2"
source "$(dirname "$0")/lib.sh" chrome

# The server side: the shadow server on its own display, xev recording the keys it injects.
start_xvfb
SERVER_DISPLAY="$XDISPLAY"
winpr-hash -u alice -p 'S3cret!' -f sam >"$WORK/sam"
start_shadow nla "/sam-file:$WORK/sam"
DISPLAY="$SERVER_DISPLAY" xev -root -event keyboard >"$WORK/xev.log" 2>&1 &
PIDS+=($!)
start_gateway normal --target "127.0.0.1:$SHADOW_PORT" --record "$WORK/record.jsonl"

# The person's side: a display with openbox, another window to switch to, a Brazilian keyboard.
# The screen is larger than the window, whose title bar stays in reach.
start_xvfb 1600x1000
export DISPLAY="$XDISPLAY"
start_openbox
xev -name other-window -geometry 200x100+1300+850 >/dev/null 2>&1 &
PIDS+=($!)
setxkbmap br abnt2
check "the display types Brazilian ABNT2" bash -c 'setxkbmap -query | grep -q "^layout: *br"'

# The program's folder: the window, its renderer and the toolbar library beside it.
mkdir -p "$WORK/bin"
cp "$PROBE" "$WORK/bin/tarnhollow-window-probe"
cp "$(dirname "$PROBE")/tarnhollow-render" "$WORK/bin/"
cp "$BAR" "$WORK/bin/libtarnhollow-bar.so"
mkfifo "$WORK/orders"
convert -size 40x40 xc:#ff0000 "$WORK/icon.png"
BAR_LOG="$WORK/bar.log"
export XDG_DATA_HOME="$WORK/data"
LOG="$XDG_DATA_HOME/tarnhollow/tarnhollow.log"
# The access's name with white space around it: a space, a no-break space, an em space.
NAME="$(printf ' \302\240Financeiro\342\200\203')"
printf '%s\n%s\n' "$TOKEN" 'S3cret!' |
  THBAR_TEST_LOG="$BAR_LOG" THBAR_TEST_ORDERS="$WORK/orders" LANGUAGE=en \
    timeout 200 "$WORK/bin/tarnhollow-window-probe" --gateway "ws://127.0.0.1:$GW_PORT/" \
    --user alice --name "$NAME" --kind app --icon "$WORK/icon.png" \
    >"$WORK/out.txt" 2>"$WORK/err.txt" &
WINDOW_PID=$!
PIDS+=($WINDOW_PID)
# Holds the orders FIFO open for writing, so the library's reader never sees its end.
exec 7<>"$WORK/orders"
press() { echo "press $1" >&7; }

found_window() {
  WID="$(xdotool search --onlyvisible --classname '^tarnhollow-session$' 2>/dev/null | head -n1)"
  [[ -n "$WID" ]]
}
waits_for "the session window appears" 60 found_window || exit 1

# Identity, as the shell reads it.
WINDOW_PROCESS="$(xprop -id "$WID" _NET_WM_PID | sed 's/.*= //')"
check "WM_CLASS: one group per application session" \
  bash -c "xprop -id $WID WM_CLASS | grep -qF '\"tarnhollow-session\", \"org.tarnhollow.session.app.$WINDOW_PROCESS\"'"
# The window manager files a window under the class it finds when the window is mapped.
check "WM_CLASS was there before the window was mapped" \
  bash -c "xprop -id $WID _OB_APP_CLASS | grep -qF '\"org.tarnhollow.session.app.$WINDOW_PROCESS\"'"
check "the title is the trimmed name" \
  bash -c "xprop -id $WID _NET_WM_NAME | grep -qF '= \"Financeiro\"'"
icon_values() { xprop -id "$WID" -notype -f _NET_WM_ICON 32c _NET_WM_ICON | sed 's/^[^=]*= //; s/, /\n/g'; }
# The window shows before its icon is drawn; the icon follows.
has_icon() { xprop -id "$WID" _NET_WM_ICON | grep -q 'Icon (64 x 64)'; }
waits_for "the window icon is set" 30 has_icon
icon_values >"$WORK/icon.txt"
# 32 x 32 then 64 x 64, each after its width and height.
check "_NET_WM_ICON holds 32 and 64 pixels" \
  bash -c "[[ \$(wc -l <'$WORK/icon.txt') == $((2 + 32 * 32 + 2 + 64 * 64)) ]] &&
           [[ \$(sed -n '1p;2p' '$WORK/icon.txt' | tr '\n' ' ') == '32 32 ' ]] &&
           [[ \$(sed -n '$((3 + 32 * 32))p;$((4 + 32 * 32))p' '$WORK/icon.txt' | tr '\n' ' ') == '64 64 ' ]]"
# ARGB: the access's red image opaque in the middle of the tile; outside the rounded tile, in a
# corner, nothing.
pixel32() { sed -n "$((3 + $2 * 32 + $1))p" "$WORK/icon.txt"; }
check "the icon's centre is the access's image" bash -c "[[ $(pixel32 16 16) == 4294901760 ]]"
check "the icon's corner is transparent" bash -c "(( $(pixel32 0 0) >> 24 == 0 ))"

# The keyboard layout reached the remote side in the client data and the input capabilities.
client_layout() { grep '"type":"clientData"' "$WORK/record.jsonl" 2>/dev/null | grep -q '"keyboardLayout":1046'; }
waits_for "the client data carries the ABNT2 layout (0x416)" 60 client_layout || true
grep -q "layout de teclado local: 00000416" "$LOG" && echo "ok   the layout logged" ||
  fail "layout line in the log"
input_layout() { grep '"type":"confirmActive"' "$WORK/record.jsonl" 2>/dev/null | grep -q '"keyboardLayout":1046'; }
waits_for "the input capabilities carry it too" 60 input_layout || true

logged_on() { grep -q '{"logon":"ok"}' "$WORK/out.txt"; }
waits_for "the remote logon is accepted" 60 logged_on || true

# The toolbar library was mounted with the popup, the icon and the first view.
waits_for "the toolbar library is mounted" 20 grep -q "barra WinUI montada" "$LOG" || true
POPUP="$(sed -n 's/^attach \([0-9]*\) \([0-9-]*\) \([0-9-]*\) 0$/\1/p' "$BAR_LOG" | head -n1)"
check "attach with the popup and a size of at least 1 x 1" \
  grep -qE "^attach [1-9][0-9]* [1-9][0-9]* [1-9][0-9]* 0$" "$BAR_LOG"
check "a 64 x 64 PNG icon follows" grep -qx "icon png=1 64x64" "$BAR_LOG"
check "the first view: windowed, no buttons" \
  grep -qx "view title=Financeiro status= mode=0 codes= labels=" "$BAR_LOG"
popup_state() { xwininfo -id "$POPUP" 2>/dev/null | grep -q "Map State: $1"; }
check "windowed, the popup stays hidden" popup_state IsUnMapped

# Maximising (a double click on the title bar) gives full screen instead.
FRAME_TOP="$(xprop -id "$WID" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g' | awk '{print $3}')"
X="$(xwininfo -id "$WID" | awk '/Absolute upper-left X/{print $4}')"
Y="$(xwininfo -id "$WID" | awk '/Absolute upper-left Y/{print $4}')"
echo "     client at $X,$Y, title bar $FRAME_TOP high"
xdotool mousemove "$((X + 60))" "$((Y - FRAME_TOP / 2))" click --repeat 2 --delay 100 1
full_screen() { xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN; }
waits_for "maximise turns into full screen" 20 full_screen || true
desktop_sized() { xwininfo -id "$WID" | grep -q "Width: 1600" && xwininfo -id "$WID" | grep -q "Height: 1000"; }
waits_for "full screen covers the desktop" 20 desktop_sized || true
waits_for "the keyboard is captured" 20 grep -q "hook de teclado instalado (tela cheia)" "$LOG" || true
waits_for "the full-screen view: minimise, exit full screen, close" 20 \
  grep -qx "view title=Financeiro status= mode=1 codes=2,1,3 labels=Minimize|Exit full screen|Close" \
  "$BAR_LOG" || true
# Shown at once across the top (the library is told its new size), then slid away 1.6 s later,
# or 0.7 s after the pointer leaves it: the double click left the pointer where the toolbar now
# is, and a bar under the pointer stays, so the pointer moves on into the desktop first.
check "the toolbar is shown as wide as the screen" grep -qx "resize 1600 48" "$BAR_LOG"
xdotool mousemove 500 400
waits_for "the toolbar hides again" 20 popup_state IsUnMapped || true
# The top edge brings it back.
xdotool mousemove 500 0
waits_for "the top edge brings the toolbar back" 20 popup_state IsViewable || true
xdotool mousemove 500 400

# Alt+Tab reaches the remote session and not the window manager.
xdotool key alt+Tab
alt_tab_remote() {
  grep -A2 "KeyPress event" "$WORK/xev.log" | grep -q "state 0x8, keycode 23 "
}
waits_for "Alt+Tab reaches the remote session" 20 alt_tab_remote || true
check "the window manager kept the focus on the session" \
  bash -c "[[ \$(xdotool getactivewindow) == $WID ]]"
echo "     active $(xdotool getactivewindow) session $WID"
# The keyboard goes back when another window takes the focus, and comes back with the focus.
OTHER="$(xdotool search --name '^other-window$' | head -n1)"
xdotool windowactivate "$OTHER"
captures() { [[ "$(grep -c "hook de teclado $1" "$LOG")" -ge "$2" ]]; }
waits_for "focus elsewhere releases the keyboard" 20 captures removido 1 || true
xdotool windowactivate "$WID"
waits_for "focus back captures it again" 20 captures "instalado" 2 || true

# The toolbar's full-screen button, pressed on the library's own thread, leaves full screen.
press 1
not_full_screen() { ! full_screen; }
waits_for "the button leaves full screen" 20 not_full_screen || true
waits_for "the keyboard is released" 20 captures removido 2 || true
waits_for "the view is windowed again" 20 \
  bash -c "tail -n1 <(grep '^view' '$BAR_LOG') | grep -q 'mode=0'" || true
# Windowed, Alt+Tab is the window manager's again.
xdotool key alt+Tab
other_active() { [[ "$(xdotool getactivewindow)" != "$WID" ]]; }
waits_for "windowed, Alt+Tab switches windows locally" 20 other_active || true

# The minimise button.
xdotool windowactivate "$WID"
press 2
minimised() { xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
waits_for "the minimise button minimises the window" 20 minimised || true

# The close button ends the session cleanly.
press 3
wait "$WINDOW_PID" && CODE=0 || CODE=$?
check "close ends the session with exit code 0 ($CODE)" test "$CODE" -eq 0
check "the library was detached" grep -qx "detach" "$BAR_LOG"

# Without the library beside it the window opens all the same and says what still works; the
# unreachable gateway then ends it.
mkdir -p "$WORK/bare"
cp "$PROBE" "$WORK/bare/tarnhollow-window-probe"
printf 'token\npassword\n' | timeout 60 "$WORK/bare/tarnhollow-window-probe" \
  --gateway "ws://127.0.0.1:$(free_port)/" --user alice >"$WORK/bare.out" 2>"$WORK/bare.err" || true
check "no library: the session goes on without a toolbar" grep -qF \
  "WARN tarnhollow_session_rdp::window: barra WinUI: $WORK/bare/libtarnhollow-bar.so não carregou; barra nativa indisponível, sessão sem barra: valem os atalhos (Ctrl+Alt+Enter sai da tela cheia) e fechar a janela desconecta" \
  "$LOG"

if ((FAILED)); then
  for f in out.txt err.txt bar.log openbox.log xev.log; do
    echo "--- $f" >&2
    tail -n ${DUMP_LINES:-20} "$WORK/$f" >&2 || true
  done
  echo "--- log" >&2
  tail -n 30 "$LOG" >&2 || true
  echo "--- record" >&2
  head -c 2000 "$WORK/record.jsonl" >&2 || true
fi
exit "$FAILED"
