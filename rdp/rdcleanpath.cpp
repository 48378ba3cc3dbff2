/*
 * Converts RDCleanPath messages between a Pdu and DER bytes, and sorts a decoded Pdu into the kind
 * of message it is. The outer sequence holds explicitly tagged fields, nearly all optional, in
 * ascending tag order; encode() and decode() walk the same order and must be changed together. On
 * the receiving side decode() takes exactly one whole message, and classify() then checks that the
 * fields needed for its kind are there. describe() turns the numeric codes of an error into text
 * through the lookup tables.
 */
#include "rdp/rdcleanpath.hpp"

#include <fmt/format.h>

#include "rdp/der.hpp"
#include "rdp/errors.hpp"

namespace tarnhollow::rdp::rdcleanpath {

namespace {

// inner must already be a complete element, as the tag is wrapped around it rather than replacing
// its own: 404 in field 1 becomes A1 04 02 02 01 94.
void put(der::Bytes& out, uint32_t n, const der::Bytes& inner) {
  der::append_tlv(out, der::context(n), inner);
}

// An absent field gives an empty optional, while a present one outside 0 to max is an error. max
// must fit T.
template <class T>
Result<std::optional<T>> ranged(der::Reader& r, uint32_t n, int64_t max, const char* what) {
  TH_TRY(auto c, r.read_explicit_optional(n, der::INTEGER));
  if (!c) return std::optional<T>{};
  TH_TRY(int64_t v, der::decode_integer(*c));
  // Checked before the cast, which would otherwise turn a TLS alert of 300 into 44, a different
  // valid alert.
  if (v < 0 || v > max) return fail(pdu_error(fmt::format("RDCleanPath {} out of range", what)));
  return std::optional<T>{T(v)};
}

// Absent and present-but-empty stay distinct: the first gives no value, the second an empty
// string.
Result<std::optional<std::string>> text(der::Reader& r, uint32_t n) {
  TH_TRY(auto c, r.read_explicit_optional(n, der::UTF8_STRING));
  if (!c) return std::optional<std::string>{};
  TH_TRY(auto s, der::decode_utf8(*c));
  return std::optional<std::string>{std::move(s)};
}

Result<ErrorInfo> decode_error(std::span<const uint8_t> seq) {
  der::Reader r(seq);
  ErrorInfo e;
  TH_TRY(auto code, ranged<uint16_t>(r, 0, 0xFFFF, "error code"));
  // ranged() treats every field as optional, so the one mandatory field needs its own test.
  if (!code) return fail(pdu_error("RDCleanPath error without its code"));
  e.error_code = *code;
  TH_TRY(e.http_status_code, ranged<uint16_t>(r, 1, 0xFFFF, "HTTP status"));
  TH_TRY(e.wsa_last_error, ranged<uint16_t>(r, 2, 0xFFFF, "WSA error"));
  TH_TRY(e.tls_alert_code, ranged<uint8_t>(r, 3, 0xFF, "TLS alert"));
  if (!r.empty()) return fail(pdu_error("RDCleanPath error has unknown fields"));
  return e;
}

}  // namespace

// Writes whatever is set without checking that the combination makes sense; classify() does that
// on the receiving side.
std::vector<uint8_t> encode(const Pdu& pdu) {
  der::Bytes body;
  put(body, 0, der::integer(pdu.version));
  if (pdu.error) {
    der::Bytes e;
    put(e, 0, der::integer(pdu.error->error_code));
    if (pdu.error->http_status_code) put(e, 1, der::integer(*pdu.error->http_status_code));
    if (pdu.error->wsa_last_error) put(e, 2, der::integer(*pdu.error->wsa_last_error));
    if (pdu.error->tls_alert_code) put(e, 3, der::integer(*pdu.error->tls_alert_code));
    put(body, 1, der::tlv(der::SEQUENCE, e));
  }
  if (pdu.destination) put(body, 2, der::utf8_string(*pdu.destination));
  if (pdu.proxy_auth) {
    // The encoded token is a further copy of the secret, so it is wiped as soon as body holds it.
    der::Bytes token = der::utf8_string(pdu.proxy_auth->view());
    put(body, 3, token);
    wipe(token);
  }
  if (pdu.server_auth) put(body, 4, der::utf8_string(*pdu.server_auth));
  if (pdu.preconnection_blob) put(body, 5, der::utf8_string(*pdu.preconnection_blob));
  if (pdu.x224_connection_pdu) put(body, 6, der::octet_string(*pdu.x224_connection_pdu));
  if (pdu.server_cert_chain) {
    der::Bytes chain;
    for (const auto& cert : *pdu.server_cert_chain) der::append_tlv(chain, der::OCTET_STRING, cert);
    put(body, 7, der::tlv(der::SEQUENCE, chain));
  }
  // Tag 8 is left unused here and in decode(), which refuses a message carrying it.
  if (pdu.server_addr) put(body, 9, der::utf8_string(*pdu.server_addr));
  auto out = der::tlv(der::SEQUENCE, body);
  // body contains the token too, if one was set. The returned bytes still do, so the caller has a
  // secret to look after.
  wipe(body);
  return out;
}

Result<Pdu> decode(std::span<const uint8_t> bytes) {
  TH_TRY(auto outer, der::read_tlv(bytes));
  if (outer.tag != der::SEQUENCE) return fail(pdu_error("RDCleanPath is not a DER sequence"));
  // size covers the tag and length bytes as well as the content, so equality means exactly one
  // element was given.
  if (outer.size != bytes.size()) return fail(pdu_error("RDCleanPath followed by extra bytes"));
  der::Reader r(outer.content);
  Pdu pdu;
  // Field 0 is the only mandatory one at this level; which others are needed depends on the kind
  // of message and is left to classify().
  TH_TRY(auto version, r.read_explicit(0, der::INTEGER));
  TH_TRY(pdu.version, der::decode_integer(version));
  TH_TRY(auto err, r.read_explicit_optional(1, der::SEQUENCE));
  if (err) {
    TH_TRY(auto e, decode_error(*err));
    pdu.error = e;
  }
  TH_TRY(pdu.destination, text(r, 2));
  {
    TH_TRY(auto token, text(r, 3));
    if (token) pdu.proxy_auth = SecretString::adopt(std::move(*token));
  }
  TH_TRY(pdu.server_auth, text(r, 4));
  TH_TRY(pdu.preconnection_blob, text(r, 5));
  TH_TRY(auto x224, r.read_explicit_optional(6, der::OCTET_STRING));
  if (x224) pdu.x224_connection_pdu.emplace(x224->begin(), x224->end());
  TH_TRY(auto chain, r.read_explicit_optional(7, der::SEQUENCE));
  if (chain) {
    // Created before the loop so that an empty sequence gives an empty chain, which classify()
    // tells apart from an absent one.
    pdu.server_cert_chain.emplace();
    der::Reader cr(*chain);
    while (!cr.empty()) {
      TH_TRY(auto cert, cr.read(der::OCTET_STRING));
      pdu.server_cert_chain->emplace_back(cert.begin(), cert.end());
    }
  }
  TH_TRY(pdu.server_addr, text(r, 9));
  // The reads above each try one tag at the current position, so an unknown field, or a known one
  // out of order, is still unread here.
  if (!r.empty()) return fail(pdu_error("RDCleanPath has unknown or misordered fields"));
  return pdu;
}

// The message is a single DER element, so its own header tells how long it is. Input must be cut
// to one message before decode(), which refuses trailing bytes.
Result<std::optional<size_t>> detect_length(std::span<const uint8_t> in) {
  return der::detect_length(in);
}

// Sets just the three fields that classify() demands of a Request; the others, version included,
// keep the defaults of Pdu.
Pdu request(std::string destination, SecretString token, std::vector<uint8_t> x224_request) {
  Pdu p;
  p.destination = std::move(destination);
  p.proxy_auth = std::move(token);
  p.x224_connection_pdu = std::move(x224_request);
  return p;
}

namespace {
Error missing(const char* field) {
  return pdu_error(fmt::format("RDCleanPath is missing {} field", field));
}
}  // namespace

// The kind is inferred from which fields are present, and the order of tests matters: an error
// wins over a destination, and a destination over a connection PDU, which requests and responses
// both carry. The Pdu is taken by value so its parts can be moved into the result.
Result<Form> classify(Pdu pdu) {
  if (pdu.error) {
    // Only a negotiation error with a connection PDU becomes NegotiationError, which keeps that
    // PDU and drops the numeric codes. Otherwise the plain ErrorInfo is returned.
    if (pdu.error->error_code == NEGOTIATION_ERROR && pdu.x224_connection_pdu)
      return Form{NegotiationError{std::move(*pdu.x224_connection_pdu)}};
    return Form{*pdu.error};
  }
  if (pdu.destination) {
    if (!pdu.proxy_auth) return fail(missing("proxy_auth"));
    if (!pdu.x224_connection_pdu) return fail(missing("x224_connection_pdu"));
    return Form{Request{std::move(*pdu.destination), std::move(*pdu.proxy_auth),
                        std::move(pdu.server_auth), std::move(pdu.preconnection_blob),
                        std::move(*pdu.x224_connection_pdu)}};
  }
  if (pdu.x224_connection_pdu) {
    if (!pdu.server_cert_chain) return fail(missing("server_cert_chain"));
    return Form{Response{std::move(*pdu.x224_connection_pdu), std::move(*pdu.server_cert_chain),
                         std::move(pdu.server_addr)}};
  }
  // Nothing identified the kind. The text names the error field, though a destination or
  // connection PDU would also have selected a form.
  return fail(missing("error"));
}

// Returns static text, never null. Unlisted codes share the default text, so describe() prints the
// number beside it.
const char* http_reason(uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 408:
      return "request timeout";
    case 409:
      return "conflict";
    case 410:
      return "gone";
    case 413:
      return "payload too large";
    case 414:
      return "URI too long";
    case 422:
      return "unprocessable entity";
    case 429:
      return "too many requests";
    case 500:
      return "internal server error";
    case 501:
      return "not implemented";
    case 502:
      return "bad gateway";
    case 503:
      return "service unavailable";
    case 504:
      return "gateway timeout";
    case 505:
      return "HTTP version not supported";
    default:
      return "unknown HTTP status";
  }
}

// Windows Sockets codes, with gaps: an unlisted one such as 10059 gets the default text.
const char* wsa_text(uint16_t code) {
  switch (code) {
    case 10004:
      return "interrupted system call";
    case 10009:
      return "bad file descriptor";
    case 10013:
      return "permission denied";
    case 10014:
      return "bad address";
    case 10022:
      return "invalid argument";
    case 10024:
      return "too many open files";
    case 10035:
      return "resource temporarily unavailable";
    case 10036:
      return "operation now in progress";
    case 10037:
      return "operation already in progress";
    case 10038:
      return "socket operation on nonsocket";
    case 10039:
      return "destination address required";
    case 10040:
      return "message too long";
    case 10041:
      return "protocol wrong type for socket";
    case 10042:
      return "bad protocol option";
    case 10043:
      return "protocol not supported";
    case 10044:
      return "socket type not supported";
    case 10045:
      return "operation not supported";
    case 10046:
      return "protocol family not supported";
    case 10047:
      return "address family not supported by protocol family";
    case 10048:
      return "address already in use";
    case 10049:
      return "cannot assign requested address";
    case 10050:
      return "network is down";
    case 10051:
      return "network is unreachable";
    case 10052:
      return "network dropped connection on reset";
    case 10053:
      return "software caused connection abort";
    case 10054:
      return "connection reset by peer";
    case 10055:
      return "no buffer space available";
    case 10056:
      return "socket is already connected";
    case 10057:
      return "socket is not connected";
    case 10058:
      return "cannot send after socket shutdown";
    case 10060:
      return "connection timed out";
    case 10061:
      return "connection refused";
    case 10064:
      return "host is down";
    case 10065:
      return "no route to host";
    case 10067:
      return "too many processes";
    case 10091:
      return "network subsystem is unavailable";
    case 10092:
      return "Winsock version not supported";
    case 10093:
      return "successful WSAStartup not yet performed";
    case 10101:
      return "graceful shutdown in progress";
    case 10109:
      return "class type not found";
    case 11001:
      return "host not found";
    case 11002:
      return "nonauthoritative host not found";
    case 11003:
      return "this is a nonrecoverable error";
    case 11004:
      return "valid name, no data record of requested type";
    default:
      return "unknown WSA error";
  }
}

// Keyed by the TLS alert description byte. 0 is a real alert, so it cannot serve as a mark for no
// alert.
const char* tls_alert_text(uint8_t code) {
  switch (code) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 21:
      return "decryption failed";
    case 22:
      return "record overflow";
    case 30:
      return "decompression failure";
    case 40:
      return "handshake failure";
    case 41:
      return "no certificate";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "certificate revoked";
    case 45:
      return "certificate expired";
    case 46:
      return "certificate unknown";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown CA";
    case 49:
      return "access denied";
    case 50:
      return "decode error";
    case 51:
      return "decrypt error";
    case 60:
      return "export restriction";
    case 70:
      return "protocol version";
    case 71:
      return "insufficient security";
    case 80:
      return "internal error";
    case 90:
      return "user canceled";
    case 100:
      return "no renegotiation";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 111:
      return "certificate unobtainable";
    case 112:
      return "unrecognized name";
    case 113:
      return "bad certificate status response";
    case 114:
      return "bad certificate hash value";
    case 115:
      return "unknown PSK identity";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      return "unknown TLS alert";
  }
}

// Builds one line, adding a part for each code that is present, even if its value is 0. A general
// error with HTTP status 403 ends in "; HTTP 403 forbidden".
std::string describe(const ErrorInfo& e) {
  const char* kind = e.error_code == GENERAL_ERROR       ? "general error"
                     : e.error_code == NEGOTIATION_ERROR ? "negotiation error"
                                                         : "unknown error";
  std::string out = fmt::format("{} (code {})", kind, e.error_code);
  if (e.http_status_code)
    out += fmt::format("; HTTP {} {}", *e.http_status_code, http_reason(*e.http_status_code));
  if (e.wsa_last_error)
    out += fmt::format("; WSA {} {}", *e.wsa_last_error, wsa_text(*e.wsa_last_error));
  if (e.tls_alert_code)
    out += fmt::format("; TLS alert {} {}", *e.tls_alert_code, tls_alert_text(*e.tls_alert_code));
  return out;
}

}  // namespace tarnhollow::rdp::rdcleanpath
