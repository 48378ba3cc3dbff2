#!/usr/bin/env bash
# End-to-end runs of the connection steps (gateway WebSocket, RDCleanPath, network-level
# authentication) with the probe against the test gateway and, for the nla_shadow group, a real
# RDP server (the shadow server on a private Xvfb display).
#   tests/e2e/nla.sh GROUP PROBE
# GROUP: gateway_faults | websocket_tls | nla_shadow
set -euo pipefail
GROUP="$1"
PROBE="$2"
source "$(dirname "$0")/lib.sh" nla

# expect NAME URL TOKEN PASSWORD OUTCOME EXIT MESSAGE [MATCH]: runs the probe; MESSAGE is the
# exact expected message ("" for none), or a pattern when MATCH is "glob".
expect() {
  local name="$1" url="$2" token="$3" password="$4" outcome="$5" code="$6" message="$7"
  local match="${8:-exact}"
  local out rc=0
  out="$(printf '%s\n%s\n' "$token" "$password" |
    timeout 60 "$PROBE" --gateway "$url" --user "${USER_NAME:-alice}" ${PROBE_ARGS:-} 2>&1)" || rc=$?
  local got_outcome got_message
  got_outcome="$(sed -n 's/^outcome: //p' <<<"$out")"
  got_message="$(sed -n 's/^message: //p' <<<"$out")"
  local ok=1
  [[ "$got_outcome" == "$outcome" && "$rc" == "$code" ]] || ok=0
  if [[ "$match" == glob ]]; then
    # shellcheck disable=SC2053
    [[ "$got_message" == $message ]] || ok=0
  else
    [[ "$got_message" == "$message" ]] || ok=0
  fi
  if ((ok)); then
    echo "ok   $name"
  else
    echo "FAIL $name: exit $rc, wanted $code / $outcome / $message" >&2
    echo "$out" | sed 's/^/     /' >&2
    FAILED=1
  fi
}

refused="falha na conexão: o gateway recusou a conexão"

group_gateway_faults() {
  local -a cases=(
    "error-http|$refused: general error (code 1); HTTP 403 forbidden"
    "error-wsa|$refused: general error (code 1); WSA 10061 connection refused"
    "error-tls|$refused: general error (code 1); TLS alert 48 unknown CA"
    "error-all|$refused: unknown error (code 103); HTTP 502 bad gateway; WSA 10060 connection timed out; TLS alert 40 handshake failure"
    "negotiation|falha na conexão: o alvo recusou a negociação RDP"
    "negotiation-bare|$refused: negotiation error (code 2)"
    "close|falha na conexão: not enough bytes"
    "empty-chain|falha na conexão: cadeia do alvo vazia"
    "no-chain|falha na conexão: RDCleanPath is missing server_cert_chain field"
    "unused-bits|falha na conexão: chave pública do alvo desalinhada"
    "echo-request|falha na conexão: resposta RDCleanPath inesperada"
    "destination-only|falha na conexão: RDCleanPath is missing proxy_auth field"
    "refuse-upgrade|não foi possível abrir a conexão com o gateway: The WebSocket handshake was declined by the remote peer: HTTP 403 Forbidden"
    "silent|não foi possível abrir a conexão com o gateway: o gateway não respondeu em 10 s"
  )
  local c mode message
  for c in "${cases[@]}"; do
    mode="${c%%|*}"
    message="${c#*|}"
    start_gateway "$mode"
    expect "$mode" "ws://127.0.0.1:$GW_PORT/rdp" "$TOKEN" pw failed 1 "$message"
    stop_gateway
  done

  # The gateway's own checks: a wrong token, and a target that refuses the connection.
  local closed_port
  closed_port="$(free_port)"
  start_gateway normal --target "127.0.0.1:$closed_port"
  expect "wrong token" "ws://127.0.0.1:$GW_PORT/" wrong-token pw failed 1 \
    "$refused: general error (code 1); HTTP 403 forbidden"
  expect "unreachable target" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" pw failed 1 \
    "$refused: general error (code 1); WSA 10061 connection refused"
  stop_gateway
  # Nothing listens at all.
  expect "no gateway" "ws://127.0.0.1:$closed_port/" "$TOKEN" pw failed 1 \
    "não foi possível abrir a conexão com o gateway: Connection refused"
}

# A test CA and a gateway certificate for "localhost" only, made fresh for the run.
make_certificates() {
  local d="$WORK/pki"
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=tarnhollow test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$d/gw.key" \
    -out "$d/gw.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
    >"$d/ext.cnf"
  openssl x509 -req -in "$d/gw.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/gw.pem" 2>/dev/null
  PKI="$d"
}

group_websocket_tls() {
  make_certificates
  start_gateway error-http --tls-cert "$PKI/gw.pem" --tls-key "$PKI/gw.key"
  SSL_CERT_FILE="$PKI/ca.pem" expect "wss trusted, localhost" "wss://localhost:$GW_PORT/rdp?x=1" \
    "$TOKEN" pw failed 1 "$refused: general error (code 1); HTTP 403 forbidden"
  grep -q "^upgrade /rdp?x=1 host=localhost:$GW_PORT origin=tarnhollow-desktop://app authorization=no ua=-" \
    "$WORK"/gw-error-http-*.out.err || { echo "FAIL opening request headers" >&2; FAILED=1; }
  SSL_CERT_FILE="$PKI/ca.pem" expect "wss, certificate without the IP" \
    "wss://127.0.0.1:$GW_PORT/" "$TOKEN" pw failed 1 \
    "não foi possível abrir a conexão com o gateway: certificate verify failed (SSL routines): IP address mismatch" glob
  SSL_CERT_FILE="/dev/null" expect "wss, untrusted CA" "wss://localhost:$GW_PORT/" "$TOKEN" pw failed 1 \
    "não foi possível abrir a conexão com o gateway: certificate verify failed (SSL routines): unable to get local issuer certificate"
  expect "ws to a wss gateway" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" pw failed 1 \
    "não foi possível abrir a conexão com o gateway: *" glob
  stop_gateway
}

group_nla_shadow() {
  start_xvfb
  winpr-hash -u alice -p 'S3cret!' -f sam >"$WORK/sam"
  start_shadow nla "/sam-file:$WORK/sam"
  ls "$XDG_CONFIG_HOME/freerdp/shadow/shadow.crt" >/dev/null
  local target="127.0.0.1:$SHADOW_PORT"

  start_gateway normal --target "$target"
  expect "right password" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" 'S3cret!' accepted 0 ""
  # This server closes the connection on a wrong password, without a CredSSP error code.
  expect "wrong password" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" 'wrong' failed 1 \
    "falha na conexão: read frame by hint: not enough bytes"
  USER_NAME=nobody expect "unknown user" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" 'S3cret!' failed 1 \
    "falha na conexão: read frame by hint: not enough bytes"
  stop_gateway

  # A gateway that expects another destination refuses the product's; the probe can name it.
  start_gateway normal --target "$target" --destination 10.9.8.7:3389
  expect "destination the gateway does not serve" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" 'S3cret!' \
    failed 1 "$refused: general error (code 1); HTTP 400 bad request"
  PROBE_ARGS="--destination 10.9.8.7:3389" expect "destination named by the probe" \
    "ws://127.0.0.1:$GW_PORT/" "$TOKEN" 'S3cret!' accepted 0 ""
  stop_gateway

  make_certificates
  start_gateway normal --target "$target" --tls-cert "$PKI/gw.pem" --tls-key "$PKI/gw.key"
  SSL_CERT_FILE="$PKI/ca.pem" expect "right password over wss" "wss://localhost:$GW_PORT/" \
    "$TOKEN" 'S3cret!' accepted 0 ""
  stop_gateway

  local logon="falha na conexão: CredSSP: the server ended the authentication with 0xC000006D (STATUS_LOGON_FAILURE)"
  start_gateway logon-failure --target "$target"
  expect "STATUS_LOGON_FAILURE in place of the challenge" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" \
    'S3cret!' rejected 3 "$logon"
  stop_gateway
  start_gateway merge --target "$target"
  expect "bytes merged behind the response" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" 'S3cret!' \
    rejected 3 "$logon"
  stop_gateway
  start_gateway noise --target "$target"
  expect "pings, empty and text messages" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" 'S3cret!' accepted 0 ""
  stop_gateway
  start_gateway split --target "$target"
  expect "messages cut small" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" 'S3cret!' accepted 0 ""
  stop_gateway

  # A server without network-level authentication refuses the negotiation; the gateway
  # forwards its X.224 answer in a negotiation error.
  start_shadow tls
  start_gateway normal --target "127.0.0.1:$SHADOW_PORT"
  expect "server without NLA" "ws://127.0.0.1:$GW_PORT/" "$TOKEN" 'S3cret!' failed 1 \
    "falha na conexão: o alvo recusou a negociação RDP"
  stop_gateway
}

case "$GROUP" in
  gateway_faults) group_gateway_faults ;;
  websocket_tls) group_websocket_tls ;;
  nla_shadow) group_nla_shadow ;;
  *)
    echo "unknown group $GROUP" >&2
    exit 2
    ;;
esac
exit "$FAILED"
