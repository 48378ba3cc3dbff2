/*
 * Wraps connection requests, confirms and data in TPKT and X.224 headers and takes them apart
 * again. The encoders build the X.224 body first and hand it to tpkt(), which puts the header with
 * the total length in front. The decoders go the other way: tpkt_payload() checks the outer frame,
 * connection_tpdu() the fixed connection header, and the public function reads what is left. They
 * expect exactly one complete PDU, so a stream has to be cut first with the length from
 * detect_pdu().
 */
#include "rdp/x224.hpp"

#include <fmt/format.h>

#include "rdp/errors.hpp"

namespace tarnhollow::rdp::x224 {

namespace {

constexpr uint8_t TPDU_CONNECTION_REQUEST = 0xE0;
constexpr uint8_t TPDU_CONNECTION_CONFIRM = 0xD0;
constexpr uint8_t TPDU_DATA = 0xF0;
constexpr uint8_t TYPE_RDP_NEG_REQ = 0x01;
constexpr uint8_t TYPE_RDP_NEG_RSP = 0x02;
constexpr uint8_t TYPE_RDP_NEG_FAILURE = 0x03;

void put16be(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
void put32le(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
// Needs at least four bytes; the callers check for a size of 8 first. Each byte is widened to
// unsigned before its shift, so a high top byte cannot shift into a sign bit.
uint32_t get32le(std::span<const uint8_t> b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The length field counts the header too: a 15-byte body gives 19, written as 00 13.
std::vector<uint8_t> tpkt(std::vector<uint8_t> body) {
  std::vector<uint8_t> out{0x03, 0x00};
  put16be(out, uint16_t(body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The result is a view into `pdu` and lasts only as long as that buffer. The length must equal the
// span's size, which turns away both a cut PDU and one with bytes after it.
Result<std::span<const uint8_t>> tpkt_payload(std::span<const uint8_t> pdu) {
  if (pdu.size() < 4) return fail(pdu_error("TPKT header truncated"));
  if (pdu[0] != 0x03) return fail(pdu_error("TPKT version is not 3"));
  size_t len = size_t(pdu[2]) << 8 | pdu[3];
  if (len < 4 || len != pdu.size())
    return fail(pdu_error(fmt::format("TPKT length {} does not match {} bytes", len, pdu.size())));
  return pdu.subspan(4);
}

// Fixed part of a connection TPDU: LI, code, DST-REF, SRC-REF, class. Returns the variable
// part, bounded by LI.
Result<std::span<const uint8_t>> connection_tpdu(std::span<const uint8_t> pdu, uint8_t code) {
  TH_TRY(auto p, tpkt_payload(pdu));
  if (p.size() < 7) return fail(pdu_error("X.224 header truncated"));
  // The length indicator does not count itself: seven fixed bytes and an 8-byte negotiation
  // structure make 15 bytes, and the indicator is 14.
  size_t li = p[0];
  if (li + 1 != p.size()) return fail(pdu_error("X.224 length indicator does not match the PDU"));
  // Only the high four bits are compared, so 0xE3 still passes as a connection request.
  if ((p[1] & 0xF0) != code)
    return fail(pdu_error(fmt::format("X.224 unexpected TPDU code 0x{:02X}", p[1])));
  return p.subspan(7);
}

}  // namespace

std::vector<uint8_t> encode_connection_request(const ConnectionRequest& request) {
  std::vector<uint8_t> body{0, TPDU_CONNECTION_REQUEST, 0, 0, 0, 0, 0};
  if (!request.cookie.empty()) {
    body.insert(body.end(), request.cookie.begin(), request.cookie.end());
    body.push_back('\r');
    body.push_back('\n');
  }
  if (request.negotiation) {
    body.push_back(TYPE_RDP_NEG_REQ);
    body.push_back(request.negotiation->flags);
    body.push_back(8);
    body.push_back(0);
    put32le(body, request.negotiation->requested_protocols);
  }
  body[0] = uint8_t(body.size() - 1);
  return tpkt(std::move(body));
}

Result<ConnectionRequest> decode_connection_request(std::span<const uint8_t> pdu) {
  TH_TRY(auto v, connection_tpdu(pdu, TPDU_CONNECTION_REQUEST));
  ConnectionRequest r;
  // A cookie or routing token is a text line ending in CR LF.
  if (!v.empty() && v[0] != TYPE_RDP_NEG_REQ) {
    // Stops at the first CR LF; `i + 1` keeps the look-ahead inside the span. For "ab" CR LF, i
    // ends at 2, the cookie is "ab" and the remainder starts at 4.
    size_t i = 0;
    while (i + 1 < v.size() && !(v[i] == '\r' && v[i + 1] == '\n')) ++i;
    if (i + 1 >= v.size()) return fail(pdu_error("X.224 cookie without its line end"));
    r.cookie.assign(v.begin(), v.begin() + long(i));
    v = v.subspan(i + 2);
  }
  if (!v.empty()) {
    if (v.size() != 8 || v[0] != TYPE_RDP_NEG_REQ || v[2] != 8 || v[3] != 0)
      return fail(pdu_error("RDP negotiation request malformed"));
    r.negotiation = NegotiationRequest{v[1], get32le(v.subspan(4))};
  }
  return r;
}

std::vector<uint8_t> encode_connection_confirm(const ConnectionConfirm& confirm) {
  std::vector<uint8_t> body{0, TPDU_CONNECTION_CONFIRM, 0, 0, 0, 0, 0};
  // A response wins if both are set. With neither, the confirm is just its seven fixed bytes,
  // which decode back to an empty ConnectionConfirm.
  if (confirm.response) {
    body.insert(body.end(), {TYPE_RDP_NEG_RSP, confirm.response->flags, 8, 0});
    put32le(body, confirm.response->selected_protocol);
  } else if (confirm.failure) {
    body.insert(body.end(), {TYPE_RDP_NEG_FAILURE, 0, 8, 0});
    put32le(body, confirm.failure->code);
  }
  body[0] = uint8_t(body.size() - 1);
  return tpkt(std::move(body));
}

Result<ConnectionConfirm> decode_connection_confirm(std::span<const uint8_t> pdu) {
  TH_TRY(auto v, connection_tpdu(pdu, TPDU_CONNECTION_CONFIRM));
  ConnectionConfirm c;
  if (v.empty()) return c;
  if (v.size() != 8 || v[2] != 8 || v[3] != 0)
    return fail(pdu_error("RDP negotiation response malformed"));
  if (v[0] == TYPE_RDP_NEG_RSP) {
    c.response = NegotiationResponse{v[1], get32le(v.subspan(4))};
  } else if (v[0] == TYPE_RDP_NEG_FAILURE) {
    c.failure = NegotiationFailure{get32le(v.subspan(4))};
  } else {
    return fail(pdu_error(fmt::format("RDP negotiation response of unknown type {}", v[0])));
  }
  return c;
}

std::vector<uint8_t> encode_data(std::span<const uint8_t> payload) {
  // The indicator is 2 because it counts just the two header bytes after it, not the payload.
  // decode_data() accepts this exact header and no other.
  std::vector<uint8_t> body{2, TPDU_DATA, 0x80};
  body.insert(body.end(), payload.begin(), payload.end());
  return tpkt(std::move(body));
}

Result<std::span<const uint8_t>> decode_data(std::span<const uint8_t> pdu) {
  TH_TRY(auto p, tpkt_payload(pdu));
  if (p.size() < 3 || p[0] != 2 || p[1] != TPDU_DATA || p[2] != 0x80)
    return fail(pdu_error("X.224 data header malformed"));
  return p.subspan(3);
}

std::string failure_text(uint32_t code) {
  switch (code) {
    case 1:
      return "SSL required by server";
    case 2:
      return "SSL not allowed by server";
    case 3:
      return "SSL certificate not on server";
    case 4:
      return "inconsistent flags";
    case 5:
      return "hybrid required by server";
    case 6:
      return "SSL with user authentication required by server";
    default:
      return "unknown negotiation failure";
  }
}

Result<std::optional<PduInfo>> detect_pdu(std::span<const uint8_t> in) {
  // An empty optional asks for more bytes; an error means more bytes would not help.
  if (in.empty()) return std::optional<PduInfo>{};
  uint8_t first = in[0];
  if (first == 0x03) {
    if (in.size() < 4) return std::optional<PduInfo>{};
    size_t len = size_t(in[2]) << 8 | in[3];
    // Seven is the TPKT header plus the three-byte X.224 data header. The length is reported even
    // when `in` holds fewer bytes.
    if (len < 7) return fail(pdu_error(fmt::format("TPKT length {} too small", len)));
    return std::optional<PduInfo>{PduInfo{PduKind::X224, len}};
  }
  if ((first & 0x03) == 0x00) {
    // Fast-path: action 0, then a one- or two-byte length with the top bit as the marker.
    if (in.size() < 2) return std::optional<PduInfo>{};
    size_t len = in[1];
    if (len & 0x80) {
      if (in.size() < 3) return std::optional<PduInfo>{};
      // The low seven bits are the high part of the length: 0x81 0x2C gives 256 + 44 = 300.
      len = ((len & 0x7F) << 8) | in[2];
    }
    if (len < 2) return fail(pdu_error(fmt::format("fast-path length {} too small", len)));
    return std::optional<PduInfo>{PduInfo{PduKind::FastPath, len}};
  }
  return fail(pdu_error(fmt::format("PDU header 0x{:02X} is neither TPKT nor fast-path", first)));
}

}  // namespace tarnhollow::rdp::x224
