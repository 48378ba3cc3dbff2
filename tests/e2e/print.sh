#!/usr/bin/env bash
# End-to-end runs of the redirected printer: the session window (window probe) against the test
# gateway and the test RDP server, whose rdpdr feature sends raw device-redirection PDUs.
#   tests/e2e/print.sh GROUP PRINT_PROBE      (TARNHOLLOW_TEST_RDP_SERVER: the test server)
# GROUP: announce (the printer's announce, the held-back user-logged-on, a job that is no PDF),
#        limits (write sizes at and over the limits), cups (a PDF printed through a private cupsd
#        with cups-pdf, then a job cancelled in the dialog), flood (60 jobs of 16 MiB while a
#        dialog is open: the open-jobs limit, the peak memory), hostile-pdf (a job of 100,000
#        pages, a page past the time limit, a degenerate page, through a private cupsd),
#        close-dialog (a job of no pages, then SIGTERM with the print dialog open).
set -euo pipefail
GROUP="$1"
PROBE="$2"
source "$(dirname "$0")/lib.sh" "print-$GROUP"
chmod 0711 "$WORK"

has() { grep -qF -- "$2" "$1" 2>/dev/null; }
count() { grep -cF -- "$2" "$1" || true; }

# The display: the shared test display, taking turns with the other tests on it, or our own.
# The floods hold their dialogs for minutes: they always take a display of their own, so the
# other groups do not wait behind them.
if [[ -n "${TARNHOLLOW_TEST_DISPLAY:-}" && "$GROUP" != flood && "$GROUP" != hostile-pdf ]]; then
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

# start_window: the session window with printing allowed; its log in $LOG. It is ended after
# WINDOW_TIMEOUT seconds (300 unless set).
start_window() {
  LOG="$WORK/tarnhollow.log"
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  printf '%s\n%s\n' "$TOKEN" "$TS_PASSWORD" |
    timeout "${WINDOW_TIMEOUT:-300}" "$PROBE" --gateway "ws://127.0.0.1:$GW_PORT/" \
      --user "$TS_USER" --log "$LOG" >"$WORK/window.out" 2>"$WORK/window.err" &
  PIDS+=($!)
  WINDOW_PID=$!
}

# Render workers: renderer programs (beside the probe) started by the probe for print jobs that
# are still there (the window's icon has renderers of its own, for a few seconds).
workers() {
  local exe p n=0
  exe="$(readlink -f "$(dirname "$PROBE")/tarnhollow-render")"
  for p in $(pgrep -P "$PROBE_PID" || true); do
    [[ "$(readlink -f "/proc/$p/exe" 2>/dev/null)" == "$exe" ]] || continue
    [[ "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" == *" pdf "* ]] && n=$((n + 1))
  done
  echo "$n"
}
has_worker() { (($(workers) > 0)); }
no_worker() { (($(workers) == 0)); }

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
  flood)
    # A hostile server sends 60 jobs of 16 MiB once the first job's print dialog is open: the
    # window is held by the dialog, the finished jobs wait for it and count against the
    # open-jobs limit (256 MiB), so the server is refused past it; the client's peak memory
    # (VmHWM) grows by about what the limit lets wait, not by the whole flood (960 MiB). The
    # margin is for a sanitizer build on a busy machine.
    M16=16777216
    gs -q -o "$WORK/one.pdf" -sDEVICE=pdfwrite -c "100 100 moveto 300 300 lineto stroke showpage"
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
    WINDOW_TIMEOUT=840
    start_test_server --print-chunk 16256 --print-pdf "$WORK/one.pdf" --print-flood "60:$M16"
    start_window
    find_probe
    waits_for "the print dialog of the first job" 90 dialog_shown || true
    before=$(peak_mb)
    ts_command "print flood"
    waits_for "every request answered" 720 has "$TS_RECORD" "rdpdr jobs done" || true
    r="$TS_RECORD"
    taken=$(grep -c "size=$M16 status=0x00000000 length=$M16" "$r" || true)
    refused=$(grep -c "size=$M16 status=0xc0000001 length=0" "$r" || true)
    # The first job still counts while its dialog is open: 15 more fit under the limit.
    check "15 jobs taken up to the open-jobs limit ($taken)" test "$taken" = 15
    check "the other 45 refused ($refused)" test "$refused" = 45
    check "a refused job is not printed" \
      test "$(grep -c 'rdpdr close job=[0-9]* status=0xc0000001' "$r")" = 45
    waits_for "the open-jobs warning" 30 \
      has "$LOG" "WARN ${T}trabalhos de impressão abertos acima de 256 MiB: descartado" || true
    warned=$(count "$LOG" "WARN ${T}trabalhos de impressão abertos acima de 256 MiB")
    check "one warning a refused job at most ($warned)" test "$warned" -ge 1 -a "$warned" -le 45
    now=$(peak_mb)
    # What waits (240 MiB) and the message being read, with room for the allocator.
    (((now - before) < 400)) && echo "ok   peak $before -> $now MB" ||
      fail "the flood was held: peak $before -> $now MB"
    check "one dialog while the flood came" \
      test "$(xdotool search --onlyvisible --name '^Print$' | wc -l)" = 1
    # The dialog closed: the jobs that waited are handled one by one (no PDF: a warning each, no
    # dialog) and the window goes on.
    dlg="$(dialog)"
    xdotool windowfocus --sync "$dlg" key Escape 2>/dev/null || xdotool key --window "$dlg" Escape
    not_pdf() { (($(count "$LOG" "WARN ${T}impressão: o trabalho não é um PDF válido") >= 15)); }
    waits_for "the 15 waiting jobs handled" 120 not_pdf || true
    check "no dialog for them" test -z "$(dialog)"
    check "the window goes on" kill -0 "$PROBE_PID"
    ;;
  hostile-pdf)
    # Hostile documents through the real window and a private cupsd: each ends in its WARN line,
    # the window goes on to the next job, and no render worker is left behind.
    if [[ $EUID -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
      echo "skip: a private cupsd with cups-pdf needs root and mount namespaces"
      exit 0
    fi
    start_cups
    # many.pdf: 100,000 empty pages in under a megabyte; slow.pdf: one page of nested forms, each
    # drawing the next ten times (10^9 strokes, never done within the page time limit);
    # wide.pdf: one page of 14400 x 1 pt.
    python3 - "$WORK" <<'PY'
import sys, zlib
work = sys.argv[1]
def pdf(objects):
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += (b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n"
            % (len(objects) + 1, xref))
    return bytes(out)
def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
# many.pdf: the page tree and the pages in compressed object streams, found through a compressed
# cross-reference stream.
n, per = 100000, 10000
objects = {2: b"<< /Type /Pages /Count %d /Kids [" % n +
               b" ".join(b"%d 0 R" % (3 + i) for i in range(n)) + b"] >>"}
for i in range(n):
    objects[3 + i] = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"
numbers = sorted(objects)
groups = [(3 + n + k // per, numbers[k:k + per]) for k in range(0, len(numbers), per)]
xref_obj = 3 + n + len(groups)
out = bytearray(b"%PDF-1.5\n")
offsets = {1: len(out)}
out += b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
where = {}
for num, inside in groups:
    head, body = [], bytearray()
    for j, o in enumerate(inside):
        head.append(b"%d %d" % (o, len(body)))
        body += objects[o] + b" "
        where[o] = (num, j)
    head = b" ".join(head) + b" "
    data = zlib.compress(head + bytes(body))
    offsets[num] = len(out)
    out += (b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\n"
            % (num, len(inside), len(head), len(data)))
    out += b"stream\n" + data + b"\nendstream\nendobj\n"
offsets[xref_obj] = len(out)
def row(kind, a, b):
    return bytes([kind]) + a.to_bytes(4, "big") + b.to_bytes(2, "big")
rows = row(0, 0, 65535) + b"".join(
    row(2, *where[o]) if o in where else row(1, offsets[o], 0) for o in range(1, xref_obj + 1))
data = zlib.compress(rows)
out += (b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode"
        b" /Length %d >>\nstream\n" % (xref_obj, xref_obj + 1, len(data)))
out += data + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % offsets[xref_obj]
open(work + "/many.pdf", "wb").write(out)
depth = 9
slow = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /XObject << /F 5 0 R >> >> >>",
        stream(b"", b"/F Do")]
for level in range(depth):
    first = 5 + level
    if level + 1 < depth:
        body = b"/F Do " * 10
        resources = b" /Resources << /XObject << /F %d 0 R >> >>" % (first + 1)
    else:
        body = b"0 0 m 612 792 l 612 0 l h S"
        resources = b""
    slow.append(stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792]" + resources, body))
open(work + "/slow.pdf", "wb").write(pdf(slow))
wide = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 1] /Contents 4 0 R >>",
        stream(b"", b"0 0 m 14400 1 l S")]
open(work + "/wide.pdf", "wb").write(pdf(wide))
PY
    WINDOW_TIMEOUT=840
    start_test_server --print-pdf "$WORK/many.pdf,$WORK/slow.pdf,$WORK/wide.pdf" \
      --print-data "after the hostile ones"
    start_window
    find_probe
    many="WARN ${T}impressão: trabalho de impressão com 100000 páginas: o limite é 1000"
    waits_for "100,000 pages refused before any dialog" 120 has "$LOG" "$many" || true
    # The slow page: printed to our printer, its worker ended at the limit (30 s).
    waits_for "the dialog of the slow page" 90 dialog_shown || true
    dlg="$(dialog)"
    xdotool windowfocus --sync "$dlg" key Return 2>/dev/null || xdotool key --window "$dlg" Return
    waits_for "a render worker for the slow page" 60 has_worker || true
    waits_for "the slow page given up at the time limit" 120 \
      has "$LOG" "WARN ${T}impressão: a página 1 não foi renderizada a tempo" || true
    waits_for "its worker ended" 10 no_worker || true
    # The degenerate page: refused with its size, in the next dialog.
    waits_for "the dialog of the degenerate page" 90 dialog_shown || true
    dlg="$(dialog)"
    xdotool windowfocus --sync "$dlg" key Return 2>/dev/null || xdotool key --window "$dlg" Return
    waits_for "the degenerate page refused" 90 \
      has "$LOG" "WARN ${T}impressão: página degenerada (14400 x 1 pt)" || true
    # The window goes on: the job after them is handled, and nothing renders any more.
    waits_for "the job after them handled" 60 \
      has "$LOG" "WARN ${T}impressão: o trabalho não é um PDF válido" || true
    check "the window goes on" kill -0 "$PROBE_PID"
    check "no render worker left" no_worker
    check "no dialog left" test -z "$(dialog)"
    ;;
  close-dialog)
    # A job whose page tree holds no page is refused with its text and no dialog; with the next
    # job's dialog open, SIGTERM ends the window within its close bound and the dialog goes away.
    python3 - "$WORK" <<'PY'
import sys
out = bytearray(b"%PDF-1.4\n")
offsets = []
for i, body in enumerate([b"<< /Type /Catalog /Pages 2 0 R >>",
                          b"<< /Type /Pages /Count 0 /Kids [] >>"], 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 3\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
out += b"trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref
open(sys.argv[1] + "/zero.pdf", "wb").write(out)
PY
    gs -q -o "$WORK/one.pdf" -sDEVICE=pdfwrite -c "100 100 moveto 300 300 lineto stroke showpage"
    start_test_server --print-pdf "$WORK/zero.pdf,$WORK/one.pdf"
    start_window
    find_probe
    waits_for "the job of no pages refused" 60 \
      has "$LOG" "WARN ${T}impressão: o trabalho não tem páginas" || true
    waits_for "the print dialog of the next job" 90 dialog_shown || true
    kill -TERM "$PROBE_PID"
    # The close bound of the window, with room for a sanitizer build on a busy machine.
    waits_for "the window ended after SIGTERM" 30 gone "$PROBE_PID" || true
    check "the dialog went away" test -z "$(dialog)"
    check "the signal heard with the dialog open" has "$LOG" "sinal recebido: fechando a sessão"
    check "the job ended as the window closed" \
      has "$LOG" "INFO ${T}impressão interrompida: a janela está fechando"
    ;;
  *)
    echo "unknown group $GROUP" >&2
    exit 2
    ;;
esac
exit "$FAILED"
