#!/usr/bin/env bash
# End-to-end runs of the clipboard: the clipboard probe (the session's clipboard on a private
# Xvfb display, driven with xclip) against our test RDP server's clipboard feature behind the
# test gateway; the server's record tells what it saw.
#   tests/e2e/clipboard.sh GROUP PROBE [WINDOW_PROBE]   (TARNHOLLOW_TEST_RDP_SERVER: the server)
# Groups: text, window, oversized, files, files-off, server-without-files, images, hostile,
# formats, hostile-formats, copies, sharing (these two take the clip owner driver as OWNER, a
# third argument).
set -euo pipefail
GROUP="$1"
PROBE="$2"
source "$(dirname "$0")/lib.sh" "clipboard-$GROUP"

# hex TEXT: its UTF-8 bytes in lower-case hex, as the server records texts and names.
hex() { printf %s "$1" | od -An -v -tx1 | tr -d ' \n'; }
# hex_text_z TEXT: the channel's Unicode text of TEXT (UTF-16LE with its zero unit), in hex.
hex_text_z() { printf %s "$1" | iconv -t UTF-16LE | od -An -v -tx1 | tr -d ' \n'; printf 0000; }

# start_probe [--file-transfer]: the clipboard probe on the client display, logged on as TS_USER,
# ended after PROBE_TIMEOUT seconds (300 unless set).
start_probe() {
  coproc PROBE_IO {
    DISPLAY="$XDISPLAY" timeout "${PROBE_TIMEOUT:-300}" "$PROBE" \
      --gateway "ws://127.0.0.1:$GW_PORT/" --user "$TS_USER" --log "$WORK/probe.log" "$@" \
      2>>"$WORK/probe.err"
  }
  PIDS+=($!)
  printf '%s\n%s\n' "$TOKEN" "$TS_PASSWORD" >&"${PROBE_IO[1]}"
  local answer=""
  IFS= read -r -t 60 answer <&"${PROBE_IO[0]}" || true
  [[ "$answer" == accepted ]] && echo "ok   logged on" || fail "logon: '$answer'"
}

close_probe() {
  echo close >&"${PROBE_IO[1]}"
  local answer=""
  IFS= read -r -t 30 answer <&"${PROBE_IO[0]}" || true
  [[ "$answer" == "end: closed" ]] && echo "ok   closed on request" || fail "the end: '$answer'"
}

clip_out() { DISPLAY="$XDISPLAY" xclip -o -selection clipboard 2>/dev/null; }
clip_is() { [[ "$(clip_out; echo .)" == "$1." ]]; }

# A folder to copy: files in a subfolder, names that sort by bytes, and entries the walk leaves
# out (a link inside the folder, a name with a character the session cannot hold).
make_folder() {
  mkdir -p "$WORK/share/Docs/sub"
  printf 'bee' >"$WORK/share/Docs/b.txt"
  printf 'ação\n' >"$WORK/share/Docs/A.txt"
  printf 'inside' >"$WORK/share/Docs/sub/c.txt"
  printf 'x' >"$WORK/share/Docs/a:b.txt"
  printf 'secret' >"$WORK/secret.txt"
  ln -s "$WORK/secret.txt" "$WORK/share/Docs/link"
  printf 'file://%s\n' "$WORK/share/Docs" |
    DISPLAY="$XDISPLAY" xclip -selection clipboard -t text/uri-list -i
}

start_xvfb

case "$GROUP" in
text)
  # Text both ways, beyond ASCII and the Basic Multilingual Plane, with line ends converted.
  LOCAL=$'Olá, mundo — ünïcödé ✓\n日本語 😀'
  REMOTE=$'Servidor: ação ✓\r\n第二行 😀'
  printf %s "$LOCAL" | DISPLAY="$XDISPLAY" xclip -selection clipboard -i
  start_test_server --clip --clip-copy "$REMOTE"
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  wait_record "^clip started$" 10 || true
  wait_record "^clip client-caps flags=0x00000002$" 10 || true
  wait_record "^clip format-list 13:$" 10 || true
  wait_record "^clip paste $(hex "${LOCAL//$'\n'/$'\r\n'}")$" 15 || true
  wait_record "^clip text-offered$" 10 || true
  waits_for "the server's text pasted on the client" 20 clip_is "${REMOTE//$'\r\n'/$'\n'}" || true
  wait_record "^clip text-requested$" 5 || true
  # A new local copy reaches the server as a new format list, pasted again.
  AGAIN='segunda cópia ✓'
  printf %s "$AGAIN" | DISPLAY="$XDISPLAY" xclip -selection clipboard -i
  wait_record "^clip paste $(hex "$AGAIN")$" 15 || true
  close_probe
  ;;
window)
  # The session window itself starts the clipboard: a local copy reaches the server and the
  # server's copy reaches the local display. WINDOW (a third argument) is the window probe.
  WINDOW="$3"
  LOCAL='janela: cópia ✓'
  REMOTE='do servidor ✓'
  printf %s "$LOCAL" | DISPLAY="$XDISPLAY" xclip -selection clipboard -i
  start_test_server --clip --clip-copy "$REMOTE"
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  printf '%s\n%s\n' "$TOKEN" "$TS_PASSWORD" |
    DISPLAY="$XDISPLAY" XDG_DATA_HOME="$WORK/data" timeout 120 "$WINDOW" \
      --gateway "ws://127.0.0.1:$GW_PORT/" --user "$TS_USER" >"$WORK/window.out" \
      2>"$WORK/window.err" &
  PIDS+=($!)
  wait_record "^clip client-caps flags=0x00000002$" 30 || true
  wait_record "^clip paste $(hex "$LOCAL")$" 15 || true
  wait_record "^clip text-offered$" 10 || true
  waits_for "the server's text pasted on the window's display" 20 clip_is "$REMOTE" || true
  ;;
oversized)
  # A remote copy too large to hold (just over 16 MiB as Unicode text): the local paste fails
  # and the session goes on.
  start_test_server --clip --clip-copy abcdefgh --clip-copy-repeat 1050000
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  wait_record "^clip text-offered$" 15 || true
  if DISPLAY="$XDISPLAY" timeout 100 xclip -o -selection clipboard -t UTF8_STRING \
    >"$WORK/pasted" 2>/dev/null; then
    fail "the paste of an oversized copy succeeded ($(stat -c %s "$WORK/pasted") bytes)"
  else
    echo "ok   the oversized paste failed"
  fi
  # xclip may ask again with another target: every request's answer is dropped in turn.
  dropped_all() {
    (($(grep -c "dados remotos grandes demais" "$WORK/probe.log") >= \
      $(grep -c "^clip text-requested$" "$TS_RECORD")))
  }
  waits_for "each oversized answer dropped and logged" 150 dropped_all || true
  printf %s 'depois ✓' | DISPLAY="$XDISPLAY" xclip -selection clipboard -i
  wait_record "^clip paste $(hex 'depois ✓')$" 30 || true
  close_probe
  ;;
files)
  # A copied folder is announced as a file list; the server reads sizes and contents.
  make_folder
  start_test_server --clip --clip-files
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe --file-transfer
  wait_record "^clip client-caps flags=0x0000003e$" 10 || true
  wait_record "^clip format-list .*:$(hex FileGroupDescriptorW)( |$)" 15 || true
  n=0
  for entry in "0x10 0 Docs" "0x80 7 Docs\\A.txt" "0x80 3 Docs\\b.txt" "0x10 0 Docs\\sub" \
    "0x80 6 Docs\\sub\\c.txt"; do
    read -r attrs size name <<<"$entry"
    wait_record "^clip file $n attrs=$attrs size=$size name=$(hex "$name")$" 10 || true
    n=$((n + 1))
  done
  grep -q "^clip file 5 " "$TS_RECORD" && fail "entries left out by the walk were offered"
  wait_record "^clip size 1 7$" 10 || true
  wait_record "^clip contents 1 $(hex $'ação\n')$" 10 || true
  wait_record "^clip contents 2 $(hex bee)$" 10 || true
  wait_record "^clip contents 4 $(hex inside)$" 10 || true
  close_probe
  ;;
files-off)
  # File transfer off in the connection token: no file flags, the copy announced as a plain
  # list with CF_HDROP, and a File Contents request refused.
  make_folder
  start_test_server --clip --clip-files --clip-contents 0
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  wait_record "^clip client-caps flags=0x00000002$" 10 || true
  wait_record "^clip format-list (.* )?15:( |$)" 15 || true
  grep -q "$(hex FileGroupDescriptorW)" "$TS_RECORD" && fail "a file list was announced"
  wait_record "^clip size 0 refused$" 10 || true
  close_probe
  ;;
server-without-files)
  # A server that cannot stream files: the same as file transfer off after the capabilities.
  make_folder
  start_test_server --clip --clip-contents 0
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe --file-transfer
  wait_record "^clip client-caps flags=0x0000003e$" 10 || true
  wait_record "^clip format-list (.* )?15:( |$)" 15 || true
  grep -q "$(hex FileGroupDescriptorW)" "$TS_RECORD" && fail "a file list was announced"
  wait_record "^clip size 0 refused$" 10 || true
  close_probe
  ;;
images)
  # Images both ways: a PNG copied locally reaches the server as a bitmap (24-bit, bottom-up),
  # and the server's bitmap is pasted locally as PNG and as a BMP file.
  python3 - "$WORK" <<'PY'
import struct, sys, zlib
work = sys.argv[1]
# Local: 3x2 RGB, top row red green blue, bottom row grey.
rows = [[(255, 0, 0), (0, 255, 0), (0, 0, 255)], [(128, 128, 128)] * 3]
raw = b"".join(b"\0" + bytes(c for p in r for c in p) for r in rows)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
open(work + "/local.png", "wb").write(png)
def dib(rows):
    w, h = len(rows[0]), len(rows)
    stride = (w * 3 + 3) & ~3
    pixels = b"".join(bytes(c for p in r for c in reversed(p)).ljust(stride, b"\0")
                      for r in reversed(rows))
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels
open(work + "/local.dibhex", "w").write(dib(rows).hex())
# Remote: 2x2, white, black, yellow, cyan.
open(work + "/remote.dib", "wb").write(dib([[(255, 255, 255), (0, 0, 0)], [(255, 255, 0), (0, 255, 255)]]))
PY
  DISPLAY="$XDISPLAY" xclip -selection clipboard -t image/png -i "$WORK/local.png"
  start_test_server --clip --clip-image "$WORK/remote.dib"
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  wait_record "^clip format-list 8:$" 15 || true
  wait_record "^clip image $(cat "$WORK/local.dibhex")$" 15 || true
  wait_record "^clip image-offered$" 10 || true
  # The PNG paste: the signature and a 2x2 header.
  png_pasted() {
    DISPLAY="$XDISPLAY" timeout 20 xclip -o -selection clipboard -t image/png 2>/dev/null |
      head -c 24 | od -An -v -tx1 | tr -d ' \n' | grep -q '^89504e470d0a1a0a0000000d4948445200000002000000'
  }
  waits_for "the server's image pasted as PNG" 30 png_pasted || true
  wait_record "^clip image-requested$" 5 || true
  bmp_pasted() {
    DISPLAY="$XDISPLAY" timeout 20 xclip -o -selection clipboard -t image/bmp 2>/dev/null |
      tail -c +15 | cmp -s - "$WORK/remote.dib"
  }
  check "the server's image pasted as a BMP file" bmp_pasted
  close_probe
  ;;
formats)
  # Other formats cross by name. A local HTML copy reaches the server as text/html and as
  # "HTML Format" whose offsets frame the same HTML; the server's registered formats are pasted
  # locally under their names, "HTML Format" also as text/html without its header and "Rich
  # Text Format" as text/rtf, and the file managers' file lists are not offered at all; a local
  # copy in a public format reaches the server as it is, one in a program's private target does
  # not.
  HTML='<p>negrito <b>ção ✓</b></p>'
  printf %s "$HTML" >"$WORK/local.html"
  python3 - "$WORK" <<'PY'
import sys
work = sys.argv[1]
# "HTML Format" as a remote desktop's programs write it: eight-digit offsets, a source line.
body = b"<html><body>\r\n<!--StartFragment--><i>remoto \xc3\xa7\xc3\xa3o</i><!--EndFragment-->\r\n</body></html>"
head = ("Version:0.9\r\nStartHTML:{:08d}\r\nEndHTML:{:08d}\r\nStartFragment:{:08d}\r\n"
        "EndFragment:{:08d}\r\nSourceURL:about:blank\r\n")
n = len(head.format(0, 0, 0, 0))
frag = body.index(b"<i>")
html = head.format(n, n + len(body), n + frag, n + body.index(b"<!--EndFragment")).encode() + body
open(work + "/remote.cfhtml", "wb").write(html)
open(work + "/remote.html", "wb").write(body)
open(work + "/remote.rtf", "wb").write(b"{\\rtf1\\ansi remoto}\0")
# Past one X chunk: pasted incrementally.
open(work + "/custom.bin", "wb").write(bytes(range(256)) * 800)
open(work + "/local.bin", "wb").write(b"local\0\xff" * 20)
open(work + "/cut.txt", "wb").write(b"cut\nfile:///home/user/Documents/thesis.pdf")
PY
  DISPLAY="$XDISPLAY" xclip -selection clipboard -t text/html -i "$WORK/local.html"
  start_test_server --clip \
    --clip-ask "text/html;HTML Format;image/jpeg" \
    --clip-named "HTML Format=$WORK/remote.cfhtml;application/x-tarnhollow-test=$WORK/custom.bin;Rich Text Format=$WORK/remote.rtf;x-special/mate-copied-files=$WORK/cut.txt;x-special/KDE-copied-files=$WORK/cut.txt"
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  wait_record "^clip format-list 49408:$(hex text/html) 49409:$(hex 'HTML Format')$" 15 || true
  wait_record "^clip named $(hex text/html) $(hex "$HTML")$" 15 || true
  wait_record "^clip named $(hex 'HTML Format') " 15 || true
  # The offsets of what the server got frame the local HTML.
  framed() {
    sed -n "s/^clip named $(hex 'HTML Format') //p" "$TS_RECORD" | python3 -c '
import re, sys
data = bytes.fromhex(sys.stdin.read().split()[0])
field = lambda k: int(re.search(rb"^" + k + rb":(\d+)\r$", data, re.M).group(1))
assert data.startswith(b"Version:")
assert field(b"EndHTML") == len(data)
assert data[field(b"StartHTML"):].startswith(b"<html>")
assert data[field(b"StartFragment"):field(b"EndFragment")] == sys.argv[1].encode()
' "$HTML"
  }
  check "the offsets of \"HTML Format\" frame the local HTML" framed

  ts_command "clip copy-named"
  wait_record "^clip named-offered$" 10 || true
  # paste_is TARGET FILE: a local paste of TARGET gives the bytes of FILE.
  paste_is() {
    DISPLAY="$XDISPLAY" timeout 20 xclip -o -selection clipboard -t "$1" 2>/dev/null |
      cmp -s - "$2"
  }
  waits_for "the server's HTML pasted as text/html" 30 paste_is text/html "$WORK/remote.html" || true
  wait_record "^clip named-requested $(hex 'HTML Format')$" 5 || true
  check "the server's \"HTML Format\" pasted as it is" paste_is 'HTML Format' "$WORK/remote.cfhtml"
  check "a private format pasted as it is" paste_is application/x-tarnhollow-test "$WORK/custom.bin"
  head -c -1 "$WORK/remote.rtf" >"$WORK/remote.rtf-text"
  check "the server's RTF pasted as text/rtf" paste_is text/rtf "$WORK/remote.rtf-text"
  check "the server's RTF pasted as it is" paste_is 'Rich Text Format' "$WORK/remote.rtf"
  targets=$(DISPLAY="$XDISPLAY" timeout 20 xclip -o -selection clipboard -t TARGETS)
  for name in 'HTML Format' text/html application/x-tarnhollow-test 'Rich Text Format' text/rtf; do
    grep -qxF "$name" <<<"$targets" || fail "target $name not offered: $targets"
  done
  for name in x-special/mate-copied-files x-special/KDE-copied-files; do
    ! grep -qxF "$name" <<<"$targets" && echo "ok   $name not offered" ||
      fail "the file manager's $name offered: $targets"
  done

  # A public format of a local copy, with zero bytes in it; then a program's private target,
  # which is not announced.
  DISPLAY="$XDISPLAY" xclip -selection clipboard -t image/jpeg -i "$WORK/local.bin"
  wait_record "^clip format-list 49408:$(hex image/jpeg)$" 15 || true
  wait_record "^clip named $(hex image/jpeg) $(od -An -v -tx1 "$WORK/local.bin" | tr -d ' \n')$" 15 || true
  DISPLAY="$XDISPLAY" xclip -selection clipboard -t application/x-tarnhollow-local -i "$WORK/local.bin"
  wait_record "^clip format-list$" 15 || true
  close_probe
  ;;
hostile-formats)
  # A hostile server's format lists and requests for a format crossing by name: thousands of
  # names, long names, a name that is not valid UTF-16, lists with new names again and again,
  # and a flood of requests. What is offered stays bounded, each bound warns once, the client's
  # peak memory stays bounded.
  start_test_server --hostile-clip
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
  PROBE_TIMEOUT=900
  start_probe
  find_probe
  count_log() { grep -c -- "$1" "$WORK/probe.log" || true; }
  wait_record "^hostile started$" 30 || true
  # Thousands of names: the whole list is refused, with one warning for all of them.
  for _ in 1 2 3; do ts_command "hostile names 3000 8"; done
  wait_record "^hostile sent names 3000$" 30 || true
  targets() { DISPLAY="$XDISPLAY" timeout 20 xclip -o -selection clipboard -t TARGETS 2>/dev/null; }
  refused() { (($(count_log "lista de formatos do servidor grande demais, recusada") == 1)); }
  waits_for "one warning for the refused lists" 60 refused || true
  # A list the client takes: 200 names of 100 units and a bad one. At most 64 are offered, one
  # warning.
  ts_command "hostile names 200 100"
  lines() { wc -l <<<"$1"; }
  offered() {
    local t
    t=$(targets)
    [[ "$t" == *"l4n63-"* ]] && (($(lines "$t") == 2 + 64))
  }
  waits_for "the list offered, 64 names of it" 60 offered || true
  check "no name beyond the bound offered" bash -c '! grep -q "l4n64-" <<<"$1"' _ "$(targets)"
  check "one warning for the names left out" \
    test "$(count_log "formatos do servidor não oferecidos")" -eq 1
  # New names list after list: the names made into X atoms (which live as long as the X
  # server) stay bounded, so the later lists offer nothing.
  for _ in $(seq 40); do ts_command "hostile names 64 20"; done
  wait_record "^hostile sent names 64$" 30 || true
  nothing_new() { (($(lines "$(targets)") == 2)); }
  waits_for "the lists past the atom bound offer nothing" 120 nothing_new || true
  check "one warning still" test "$(count_log "formatos do servidor não oferecidos")" -eq 1

  # A local copy of 2 MiB in a format crossing by name, asked for 400 times at once: answers past
  # 64 MiB waiting are refused (one warning), the peak stays near that.
  head -c 2097152 /dev/zero | tr '\0' b >"$WORK/big.bin"
  DISPLAY="$XDISPLAY" xclip -selection clipboard -t text/rtf -i "$WORK/big.bin"
  wait_record "^hostile named-format 0xc100$" 30 || true
  before=$(peak_mb)
  ts_command "hostile named-requests 400"
  wait_record "^hostile data answered 400 ok=" 600 || true
  now=$(peak_mb)
  check "400 requests for 2 MiB: peak $before -> $now MB" test $((now - before)) -lt 300
  check "one warning for the refused answers" \
    test "$(count_log "clipboard: respostas locais demais à espera, recusadas")" -eq 1
  close_probe
  ;;
copies)
  # Each copy's own data, and reads of the local clipboard that end. OWNER (a third argument) is
  # the clip owner driver.
  OWNER="$3"
  start_test_server --hostile-clip
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  wait_record "^hostile started$" 30 || true
  # Two quick remote copies: the paste of the first makes the server copy again before it
  # answers. That answer belongs to the earlier copy: the newer copy is asked for afresh.
  ts_command "hostile recopy primeira segunda"
  owned() { [[ -n "$(DISPLAY="$XDISPLAY" timeout 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null)" ]]; }
  waits_for "the remote copy offered" 20 owned || true
  paste_newer() { [[ "$(DISPLAY="$XDISPLAY" timeout 20 xclip -o -selection clipboard 2>/dev/null)" == segunda ]]; }
  waits_for "two quick remote copies paste the newer one" 60 paste_newer || true
  wait_record "^hostile recopied$" 5 || true
  check "the newer copy was asked for" \
    test "$(grep -c '^hostile text-requested$' "$TS_RECORD")" -ge 2

  # A late local answer: the owner answers the server's first read of its text after 8 s (the
  # client has given up at 5 s), and the next one after 4 s, so the late answer comes while
  # the next read waits. The next read gets its own answer.
  DISPLAY="$XDISPLAY" "$OWNER" --text "em dia" --late-text "atrasada" --delays 0,8000,0,4000 >"$WORK/owner.out" \
    2>>"$WORK/owner.err" &
  PIDS+=($!)
  OWNER_PID=$!
  waits_for "the slow owner holds the clipboard" 10 grep -q ready "$WORK/owner.out" || true
  wait_record "^hostile format-ids 13$" 15 || true
  ts_command "hostile read 13"
  wait_record "^hostile read 13 refused$" 30 || true
  ts_command "hostile read 13"
  wait_record "^hostile read 13 [0-9a-f]" 30 || true
  check "the next read got its own answer, not the late one" \
    grep -q "^hostile read 13 $(hex_text_z 'em dia')$" "$TS_RECORD"
  check "the late answer was never sent" bash -c "! grep -q '$(hex_text_z atrasada)' '$TS_RECORD'"
  kill "$OWNER_PID" 2>/dev/null || true

  # A trickling owner: 4 KiB every 3 s of 1 MiB. The read is cut at its total limit.
  DISPLAY="$XDISPLAY" "$OWNER" --text "gota" --trickle 4096:3000 >"$WORK/trickle.out" 2>>"$WORK/owner.err" &
  PIDS+=($!)
  waits_for "the trickling owner holds the clipboard" 10 grep -q ready "$WORK/trickle.out" || true
  wait_record "^hostile format-ids 13$" 15 || true
  reads=$(grep -c "^hostile read 13" "$TS_RECORD" || true)
  ts_command "hostile read 13"
  answered() { (($(grep -c "^hostile read 13" "$TS_RECORD" || true) > reads)); }
  waits_for "the trickled read ended" 60 answered || true
  check "refused at the limit" \
    test "$(grep "^hostile read 13" "$TS_RECORD" | tail -n1)" = "hostile read 13 refused"
  check "the limit logged" grep -q "clipboard: leitura local acima do tempo limite" "$WORK/probe.log"
  close_probe
  ;;
sharing)
  # What the server may read of local copies: a password manager's copy is text only, a
  # browser's private targets are not announced, and reads of formats not announced are refused.
  OWNER="$3"
  start_test_server --hostile-clip
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  start_probe
  wait_record "^hostile started$" 30 || true
  DISPLAY="$XDISPLAY" "$OWNER" --text "s3nh4" --target "x-kde-passwordManagerHint=secret" \
    --target "text/html=<b>s3nh4</b>" --target "image/jpeg=jpeg" >"$WORK/secret.out" \
    2>>"$WORK/owner.err" &
  PIDS+=($!)
  SECRET_PID=$!
  waits_for "the password manager holds the clipboard" 10 grep -q ready "$WORK/secret.out" || true
  wait_record "^hostile format-ids 13$" 15 || true
  check "the secret copy logged" \
    grep -q "clipboard: cópia local secreta, anunciada só como texto" "$WORK/probe.log"
  ts_command "hostile read 13"
  wait_record "^hostile read 13 $(hex_text_z s3nh4)$" 15 || true
  for id in 49408 49409 49410 8; do
    ts_command "hostile read $id"
    wait_record "^hostile read $id refused$" 15 || true
  done
  kill "$SECRET_PID" 2>/dev/null || true

  DISPLAY="$XDISPLAY" "$OWNER" --text "link" --target "text/html=<a href=x>link</a>" \
    --target "text/x-moz-url-priv=https://intranet.example/private" \
    --target "text/_moz_htmlcontext=<html><body>" >"$WORK/browser.out" 2>>"$WORK/owner.err" &
  PIDS+=($!)
  waits_for "the browser holds the clipboard" 10 grep -q ready "$WORK/browser.out" || true
  wait_record "^hostile format-ids 13 49408 49409$" 15 || true
  ts_command "hostile read 49408"
  wait_record "^hostile read 49408 $(hex '<a href=x>link</a>')$" 15 || true
  for id in 49410 49411; do
    ts_command "hostile read $id"
    wait_record "^hostile read $id refused$" 15 || true
  done
  check "the private URL never left" bash -c "! grep -q '$(hex intranet)' '$TS_RECORD'"
  close_probe
  ;;
hostile)
  # A hostile server floods the channel; the client's peak memory (VmHWM in /proc) and its log
  # stay bounded. The bounds are generous (a sanitizer build on a busy machine); without the
  # limits the same floods take gigabytes and write thousands of lines.
  mkdir -p "$WORK/share"
  printf 'cinco' >"$WORK/share/five.txt"
  printf 'file://%s\n' "$WORK/share/five.txt" |
    DISPLAY="$XDISPLAY" xclip -selection clipboard -t text/uri-list -i
  start_test_server --hostile-clip
  start_gateway normal --target "127.0.0.1:$TS_PORT"
  # Freed memory waits in the sanitizer's quarantine before it is reused; keep that small so
  # the peak is what the client holds.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
  PROBE_TIMEOUT=1140
  start_probe --file-transfer
  find_probe
  # grew_less NAME BEFORE_MB LIMIT_MB: the peak grew by less than the limit since BEFORE.
  grew_less() {
    local now
    now=$(peak_mb)
    (((now - $2) < $3)) && echo "ok   $1: peak $2 -> $now MB" || fail "$1: peak $2 -> $now MB"
  }
  # settled [SECONDS]: the client has handled everything sent before (one request answered
  # after), within SECONDS (60 unless given).
  answered_one() { grep -c "^hostile data answered 1 ok=" "$TS_RECORD" || true; }
  settled() {
    local seen
    seen=$(answered_one)
    ts_command "hostile data-requests 1"
    waits_for "the client handled what came before" "${1:-60}" test_more "$seen" || true
  }
  test_more() { (($(answered_one) > $1)); }
  walks() { grep -c "clipboard: arquivos locais" "$WORK/probe.log" || true; }
  count_log() { grep -c -- "$1" "$WORK/probe.log" || true; }
  wait_record "^hostile started$" 30 || true
  wait_record "^hostile format-list files=1$" 30 || true

  # File Contents: 250 requests for 4 GiB each of a 5-byte file.
  before=$(peak_mb)
  ts_command "hostile contents 250"
  wait_record "^hostile contents answered 250 ok=250$" 120 || true
  grew_less "250 ranges of 4 GiB of a 5-byte file" "$before" 200

  # Monitor Ready in a loop: no walk of the copied files for each, one each 5 seconds at most
  # (a loaded machine takes longer to read them all).
  settled
  walked=$(walks)
  started=$SECONDS
  ts_command "hostile monitor-ready 3000"
  wait_record "^hostile sent monitor-ready 3000$" 60 || true
  settled
  took=$((SECONDS - started))
  check "3000 Monitor Ready in ${took} s: at most one file walk each 5 s ($walked -> $(walks))" \
    test $(($(walks) - walked)) -le $((took / 5 + 4))

  # Unreadable PDUs: the log keeps a burst of the warning a minute, not one line each (what it
  # left out is counted, below).
  ts_command "hostile garbage 50000"
  wait_record "^hostile sent garbage 50000$" 120 || true
  settled 240

  # Format Data Requests for 2 MiB of local text, 400 at once: each answer is 4 MiB of UTF-16
  # waiting to be sent; past 64 MiB waiting they are refused (one WARN line), so the peak stays
  # near that instead of the 1.6 GB all of them would take.
  head -c 2097152 /dev/zero | tr '\0' a | DISPLAY="$XDISPLAY" xclip -selection clipboard -i
  wait_record "^hostile format-list files=0$" 30 || true
  before=$(peak_mb)
  ts_command "hostile data-requests 400"
  wait_record "^hostile data answered 400 ok=" 600 || true
  grew_less "400 requests for 2 MiB of text" "$before" 300
  refusals=$(count_log "clipboard: respostas locais demais à espera, recusadas")
  check "one warning for the refused answers ($refusals)" test "$refusals" -eq 1
  close_probe
  waits_for "the probe ended" 30 gone "$PROBE_PID" || true

  # The log's bounds: each minute writes a burst of 50 lines at most and ends with one line
  # that counts what it left out (written when the session ends at the latest), so every
  # unreadable PDU is accounted for; the file stays small.
  kind="WARN tarnhollow_session_rdp::clipboard: clipboard: clipboard PDU: unsupported message type"
  written=$(grep -c -- "$kind\$" "$WORK/probe.log" || true)
  counts=$(grep -c -- "$kind (" "$WORK/probe.log" || true)
  left_out=$(sed -n "s/.*$kind (\([0-9]*\) repetidas suprimidas)\$/\1/p" "$WORK/probe.log" |
    awk '{n += $1} END {print n + 0}')
  check "50000 unreadable PDUs: $written lines, $left_out counted in $counts as left out" \
    test $((written + left_out)) -eq 50000 -a "$counts" -ge 1
  check "at most a burst a minute" test "$written" -le $((50 * (counts + 1)))
  size=$(stat -c %s "$WORK/probe.log")
  check "the log stays small ($size bytes)" test "$size" -lt 262144
  check "the log was not rotated" test ! -e "$WORK/probe.log.1"
  ;;
*)
  echo "unknown group $GROUP" >&2
  exit 2
  ;;
esac

if ((FAILED)); then
  echo "--- record" >&2
  cat "$TS_RECORD" >&2 || true
  echo "--- probe stderr and log" >&2
  tail -n 30 "$WORK/probe.err" >&2 || true
  tail -n 40 "$WORK/probe.log" >&2 || true
  echo "--- server log" >&2
  tail -n 30 "$WORK/test-server.log" >&2 || true
  exit 1
fi
echo "all ok"
