#!/usr/bin/env bash
# End-to-end runs of the redirected printer: the session window (window probe) against the test
# gateway and the test RDP server, whose rdpdr feature sends raw device-redirection PDUs.
#   tests/e2e/print.sh GROUP PRINT_PROBE      (TARNHOLLOW_TEST_RDP_SERVER: the test server)
# GROUP: announce (the printer's announce, the held-back user-logged-on, a job that is no PDF),
#        limits (write sizes at and over the limits), cups (a PDF printed through a private cupsd
#        with cups-pdf, then a job cancelled in the dialog).
set -euo pipefail
GROUP="$1"
PROBE="$2"
source "$(dirname "$0")/lib.sh" "print-$GROUP"
chmod 0711 "$WORK"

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
check() {
  local name="$1"
  shift
  if "$@"; then echo "ok   $name"; else fail "$name"; fi
}
has() { grep -qF -- "$2" "$1"; }
count() { grep -cF -- "$2" "$1" || true; }

# The display: the shared test display, taking turns with the other tests on it, or our own.
if [[ -n "${TARNHOLLOW_TEST_DISPLAY:-}" ]]; then
  XDISPLAY="$TARNHOLLOW_TEST_DISPLAY"
  # The dialog takes the focus and gets keys: the lock of the display's keyboard.
  exec 9>"${TMPDIR:-/tmp}/tarnhollow-keyboard-$XDISPLAY.lock"
  flock 9
else
  start_xvfb
fi
export DISPLAY="$XDISPLAY" GDK_BACKEND=x11 NO_AT_BRIDGE=1 LANGUAGE=C GTK_USE_PORTAL=0

# A private cupsd with cups-pdf writing into the work folder. cups-pdf reads one fixed
# configuration file, so the scheduler runs in a mount namespace of its own where that file is
# ours; nothing outside changes. Needs root, as cups-pdf does.
start_cups() {
  local d="$WORK/cups"
  mkdir -p "$d"/{conf,spool/tmp,cache,state,log,out,cpspool}
  chmod 0755 "$d" "$d"/*
  chgrp lp "$d/spool" "$d/spool/tmp" "$d/cache"
  chmod 0710 "$d/spool"
  chmod 1770 "$d/spool/tmp"
  cat >"$d/conf/cupsd.conf" <<C
Listen $d/cups.sock
LogLevel info
WebInterface No
Browsing Off
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
C
  cat >"$d/conf/cups-files.conf" <<C
ServerRoot $d/conf
RequestRoot $d/spool
TempDir $d/spool/tmp
CacheDir $d/cache
StateDir $d/state
AccessLog $d/log/access_log
ErrorLog $d/log/error_log
PageLog $d/log/page_log
Printcap $d/printcap
ServerBin /usr/lib/cups
DataDir /usr/share/cups
C
  cat >"$d/cups-pdf.conf" <<C
Out $d/out
AnonDirName $d/out
Spool $d/cpspool
Log $d/log
Grp root
C
  unshare --mount --propagation private sh -c \
    "mount --bind '$d/cups-pdf.conf' /etc/cups/cups-pdf.conf &&
     exec cupsd -f -c '$d/conf/cupsd.conf' -s '$d/conf/cups-files.conf'" >"$d/cupsd.out" 2>&1 &
  PIDS+=($!)
  export CUPS_SERVER="$d/cups.sock"
  for _ in $(seq 100); do
    lpstat -r 2>/dev/null | grep -q "is running" && break
    sleep 0.1
  done
  lpadmin -p TarnPDF -E -v cups-pdf:/ -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd 2>/dev/null &&
    lpadmin -d TarnPDF || { echo "the private cupsd did not come up:" >&2; cat "$d/cupsd.out" "$d/log/error_log" >&2; exit 1; }
  CUPS_OUT="$d/out"
}

# start_window: the session window with printing allowed; its log in $LOG.
start_window() {
  LOG="$WORK/tarnhollow.log"
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  printf '%s\n%s\n' "$TOKEN" "$TS_PASSWORD" |
    timeout 300 "$PROBE" --gateway "ws://127.0.0.1:$GW_PORT/" --user "$TS_USER" --log "$LOG" \
      >"$WORK/window.out" 2>"$WORK/window.err" &
  PIDS+=($!)
  WINDOW_PID=$!
}

# The print dialog on the display, if any.
dialog() { xdotool search --onlyvisible --name '^Print$' 2>/dev/null | head -n1; }
dialog_shown() { [[ -n "$(dialog)" ]]; }

report() {
  if ((FAILED)); then
    for f in test-server.record tarnhollow.log window.err test-server.log; do
      echo "--- $f" >&2
      tail -n 40 "$WORK/$f" >&2 || true
    done
  fi
}
trap 'report; cleanup' EXIT

hex_utf16z() { printf '%s' "$1" | iconv -t UTF-16LE | xxd -p | tr -d '\n'; printf '0000'; }
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

T="tarnhollow_session_rdp::print: "
case "$GROUP" in
  announce)
    TEXT="plain text, no PDF"
    start_test_server --print-logon-early --print-data "$TEXT"
    start_window
    waits_for "the job reached the window" 60 has "$TS_RECORD" "rdpdr jobs done" || true
    # The notice held back until the client id was confirmed, then answered with the printer.
    check "user-logged-on sent before the confirmation" \
      test "$(grep -n 'rdpdr sent' "$TS_RECORD" | grep -E 'user-logged-on|client-id-confirm' |
        cut -d' ' -f3 | tr '\n' ' ')" = "user-logged-on client-id-confirm "
    check "the deferral logged" has "$LOG" "INFO ${T}RDPDR: UserLoggedOn antes do ClientIdConfirm, adiado"
    check "the computer name" has "$TS_RECORD" "rdpdr client-name tarnhollow"
    check "the printer capability" has "$TS_RECORD" "rdpdr client-caps 1:2 2:1"
    driver="$(hex_utf16z 'Microsoft Print to PDF')"
    name="$(hex_utf16z 'Tarn Hollow')"
    data="$(le32 6)$(le32 0)$(le32 0)$(le32 46)$(le32 24)$(le32 0)$driver$name"
    check "the printer announced exactly" \
      has "$TS_RECORD" "rdpdr device type=4 id=2 dos=50524e3100000000 data=$data"
    check "one device only" test "$(count "$TS_RECORD" "rdpdr device ")" = 1
    check "the printer accepted" has "$LOG" "INFO ${T}impressora Tarn Hollow aceita pela sessão"
    check "the job created, written and closed" \
      has "$TS_RECORD" "rdpdr close job=1 status=0x00000000"
    waits_for "a job that is no PDF: one warning" 30 \
      has "$LOG" "WARN ${T}impressão: o trabalho não é um PDF válido: " || true
    check "received logged with its size" has "$LOG" "INFO ${T}trabalho de impressão recebido bytes=${#TEXT}"
    check "no print dialog for it" test -z "$(dialog)"
    ;;
  limits)
    M16=16777216
    # Job 2 and job 3 reach 128 MiB each (256 MiB open in all); one byte more for job 4 passes the
    # limit of all open jobs, one more for job 2 its own; job 1 gets a single write over 16 MiB.
    start_test_server --print-chunk 16256 \
      --print-writes "2:$M16*8,3:$M16*8,4:1,2:1,1:$((M16 + 1))"
    start_window
    waits_for "every request answered" 360 has "$TS_RECORD" "rdpdr jobs done" || true
    r="$TS_RECORD"
    check "writes of 16 MiB accepted, jobs of exactly 128 MiB" \
      test "$(count "$r" "size=$M16 status=0x00000000 length=$M16")" = 16
    check "a write of 16 MiB + 1: invalid parameter" \
      has "$r" "rdpdr write job=1 size=$((M16 + 1)) status=0xc000000d length=0"
    check "all open jobs past 256 MiB: unsuccessful" \
      has "$r" "rdpdr write job=4 size=1 status=0xc0000001 length=0"
    check "one byte past 128 MiB: unsuccessful" \
      has "$r" "rdpdr write job=2 size=1 status=0xc0000001 length=0"
    check "the jobs over a limit are gone" \
      test "$(grep -c 'rdpdr close job=[124] status=0xc0000001' "$r")" = 3
    check "the job at the limit printed" has "$r" "rdpdr close job=3 status=0x00000000"
    waits_for "the job at the limit reached the window" 60 \
      has "$LOG" "INFO ${T}trabalho de impressão recebido bytes=134217728" || true
    check "the 128 MiB warning" test "$(count "$LOG" "WARN ${T}trabalho de impressão acima de 128 MiB: descartado")" = 1
    check "the open-jobs warning" \
      test "$(count "$LOG" "WARN ${T}trabalhos de impressão abertos acima de 256 MiB: descartado")" = 1
    ;;
  cups)
    if [[ $EUID -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
      echo "skip: a private cupsd with cups-pdf needs root and mount namespaces"
      exit 0
    fi
    start_cups
    gs -q -o "$WORK/three.pdf" -sDEVICE=pdfwrite -c "/Helvetica findfont 30 scalefont setfont
      100 500 moveto (one) show showpage 100 500 moveto (two) show showpage
      100 500 moveto (three) show showpage"
    gs -q -o "$WORK/one.pdf" -sDEVICE=pdfwrite -c "100 100 moveto 300 300 lineto stroke showpage"
    start_test_server --print-pdf "$WORK/three.pdf,$WORK/one.pdf" --print-data "not a PDF"
    start_window
    waits_for "the print dialog" 90 dialog_shown || true
    dlg="$(dialog)"
    session="$(xdotool search --name '^Tarn Hollow' 2>/dev/null | head -n1)"
    check "the dialog is transient for the session window" \
      test "$(xprop -id "$dlg" WM_TRANSIENT_FOR 2>/dev/null | awk '{print $NF}')" = "$(printf '0x%x' "$session")"
    # Print with the default printer (ours), as Enter does.
    xdotool windowfocus --sync "$dlg" key Return 2>/dev/null || xdotool key --window "$dlg" Return
    pdf_out() { ls "$CUPS_OUT"/*.pdf 2>/dev/null | head -n1; }
    # cups-pdf writes the file in place: it is done once it reads as a PDF.
    printed() { [[ -n "$(pdf_out)" ]] && pdfinfo "$(pdf_out)" >/dev/null 2>&1; }
    waits_for "the job came out of the PDF printer" 120 printed || true
    if [[ -n "$(pdf_out)" ]]; then
      pages="$(pdfinfo "$(pdf_out)" 2>/dev/null | awk '/^Pages:/ {print $2}' || true)"
      check "with the same page count (3)" test "$pages" = 3
    fi
    # The second job: its dialog is cancelled.
    waits_for "the second dialog" 60 dialog_shown || true
    dlg="$(dialog)"
    lines_before="$(wc -l <"$LOG")"
    xdotool windowfocus --sync "$dlg" key Escape 2>/dev/null || xdotool key --window "$dlg" Escape
    # The third job (no PDF) is handled once the cancelled one is over.
    waits_for "the job after the cancelled one" 60 has "$LOG" "WARN ${T}impressão: o trabalho não é um PDF válido" || true
    check "cancel printed nothing" test "$(ls "$CUPS_OUT"/*.pdf | wc -l)" = 1
    check "cancel said nothing" \
      test "$(tail -n +"$((lines_before + 1))" "$LOG" | grep -c 'impressão:' || true)" = 1
    check "one job in the scheduler" test "$(lpstat -W completed -o | wc -l)" = 1
    ;;
  *)
    echo "unknown group $GROUP" >&2
    exit 2
    ;;
esac
exit "$FAILED"
