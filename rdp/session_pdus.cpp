/*
 * Turns the bytes of one share control PDU into a single typed event, and turns the codes that end
 * a session into a kind and a text. decode_share_pdu strips the share control header and, for data
 * PDUs, the share data header, then picks the event by type. Save Session Info bodies go on to
 * decode_save_session_info, whose helpers read the names and the optional extended fields. No
 * state is held between calls, so the caller must supply both codes to disconnect_reason. Input
 * that is too short or malformed gives an error, not a partial event.
 */
#include "rdp/session_pdus.hpp"

#include <fmt/format.h>

#include "rdp/errors.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp::session {

namespace {

constexpr uint32_t INFOTYPE_LOGON = 0;
constexpr uint32_t INFOTYPE_LOGON_LONG = 1;
constexpr uint32_t INFOTYPE_LOGON_PLAINNOTIFY = 2;
constexpr uint32_t INFOTYPE_LOGON_EXTENDED_INFO = 3;
constexpr uint32_t LOGON_EX_AUTORECONNECTCOOKIE = 0x1;
constexpr uint32_t LOGON_EX_LOGONERRORS = 0x2;
constexpr uint16_t TS_PROTOCOL_VERSION = 0x10;
constexpr uint8_t STREAM_LOW = 1;
constexpr uint8_t PACKET_COMPRESSED = 0x20;

// One row of kErrorInfo. The text points to a string literal, so a row owns nothing.
struct Text {
  uint32_t code;
  const char* text;
};

// Short forms of the documented meanings, for the end text of the session.
constexpr Text kErrorInfo[] = {
    {0x0001, "server initiated disconnect"},
    {0x0002, "the session was logged off by an administrative tool on the server"},
    {0x0003, "the idle session time limit was reached"},
    {0x0004, "the active session time limit was reached"},
    {0x0005, "another user connected to the session"},
    {0x0006, "the server ran out of memory"},
    {0x0007, "the server denied the connection"},
    {0x0009, "the user has no right to log on to the remote computer"},
    {0x000A, "the server requires the credentials to be entered again"},
    {0x000B, "user initiated disconnect"},
    {0x000C, "user initiated disconnect"},
    {0x000F, "the display driver of the session was not ready"},
    {0x0010, "the desktop window manager of the server failed"},
    {0x0011, "the display driver of the session failed to start"},
    {0x0012, "the display driver of the session failed to start"},
    {0x0017, "the logon process of the server failed"},
    {0x0018, "the client-server runtime of the server failed"},
    {0x0019, "the server is shutting down"},
    {0x001A, "the server is restarting"},
    {0x0100, "an internal licensing error occurred"},
    {0x0101, "no license server was available"},
    {0x0102, "no valid license was available"},
    {0x0103, "the server received an invalid licensing message"},
    {0x0104, "the client license does not match this computer"},
    {0x0105, "the client license is not valid"},
    {0x0106, "the licensing protocol could not be completed"},
    {0x0107, "the client ended the licensing protocol"},
    {0x0108, "a licensing message was incorrectly encrypted"},
    {0x0109, "the client license could not be upgraded"},
    {0x010A, "the server does not allow remote connections"},
    {0x0400, "the target endpoint could not be found"},
    {0x0402, "the target endpoint is disconnecting"},
    {0x0404, "the target endpoint is not available"},
    {0x0407, "the target endpoint is being loaded"},
    {0x0409, "redirecting to the target endpoint"},
    {0x040A, "the target virtual machine is waking up"},
    {0x040B, "the target virtual machine is starting"},
    {0x040C, "the target virtual machine has no DNS name"},
    {0x040D, "no free endpoint is available in the pool"},
    {0x040E, "the connection was cancelled"},
    {0x0410, "the connection settings are not valid"},
    {0x0411, "the target virtual machine did not start in time"},
    {0x0412, "the session monitoring of the target virtual machine failed"},
    {0x1191, "the server refused the connection because of a security setting"},
    {0x1192, "the server could not decrypt a client PDU"},
    {0x1193, "the server could not encrypt a PDU"},
};

// Reads a name that fills `used` bytes of a slot of `field` bytes. The whole slot is consumed, so
// the reader lands on the next field whatever the padding holds. With field 52 and used 10, the
// text comes from the first 10 bytes (5 UTF-16 units) and the reader moves 52. The check comes
// first because first(used) needs used to be no larger than the slot.
Result<std::string> utf16_field(wire::Reader& r, size_t field, uint32_t used, size_t limit) {
  if (used > field || used > limit) return r.error("name too long");
  TH_TRY(auto bytes, r.bytes(field));
  return wire::from_utf16le(bytes.first(used));
}

Result<SaveSessionInfo> decode_extended(wire::Reader& r, SaveSessionInfo info) {
  // The length is read only to step over it; the presence bits decide what follows.
  TH_TRY(uint16_t length, r.u16());
  (void)length;
  TH_TRY(uint32_t present, r.u32());
  // The fields carry no tags, so they must be read in this order: cookie, then logon errors.
  // Swapped, each would be read as the other when both bits are set.
  if (present & LOGON_EX_AUTORECONNECTCOOKIE) {
    TH_TRY(uint32_t cb, r.u32());
    TH_TRY(auto field, r.bytes(cb));
    // A reader over just these cb bytes stops the cookie from running into the next field, while r
    // already stands behind the field even if f leaves bytes unread.
    wire::Reader f(field, "auto-reconnect cookie");
    TH_TRY(uint32_t len, f.u32());
    TH_TRY(uint32_t version, f.u32());
    // 28 is the size of the whole cookie: 4 bytes each for length, version and logon id, then 16
    // random bytes.
    if (len != 28 || version != 1) return f.error("unsupported form");
    AutoReconnectCookie c;
    TH_TRY(c.logon_id, f.u32());
    TH_TRY(auto bits, f.bytes(16));
    c.random_bits = SecretBytes(bits);
    info.cookie = std::move(c);
  }
  if (present & LOGON_EX_LOGONERRORS) {
    TH_TRY(uint32_t cb, r.u32());
    TH_TRY(auto field, r.bytes(cb));
    wire::Reader f(field, "logon errors");
    LogonErrors e;
    TH_TRY(e.notification_type, f.u32());
    TH_TRY(e.notification_data, f.u32());
    info.errors = e;
  }
  return info;
}

}  // namespace

std::string error_info_text(uint32_t code) {
  for (const auto& t : kErrorInfo)
    if (t.code == code) return t.text;
  // Codes with a row of their own have already returned, so 0x1192 keeps its specific text
  // although it lies in this range. 0x10C9 has no row and ends in "(error info 0x10C9)".
  if (code >= 0x10C9 && code <= 0x1195)
    return fmt::format("the server found a protocol error (error info 0x{:X})", code);
  return fmt::format("the server ended the session (error info 0x{:X})", code);
}

DisconnectReason disconnect_reason(uint32_t last_error_info, uint8_t ultimatum_reason) {
  using K = DisconnectReason::Kind;
  switch (last_error_info) {
    case ERRINFO_NONE:
      // Without error info the choice falls through to the ultimatum's reason below; every other
      // case returns here.
      break;
    case ERRINFO_RPC_INITIATED_DISCONNECT:
      return {K::ServerInitiated, "server initiated disconnect"};
    case ERRINFO_RPC_INITIATED_DISCONNECT_BYUSER:
    case ERRINFO_LOGOFF_BY_USER:
      return {K::UserInitiated, "user initiated disconnect"};
    // Codes such as 0x0002 come here: the kind is Other and the table gives the text.
    default:
      return {K::Other, error_info_text(last_error_info)};
  }
  switch (ultimatum_reason) {
    case RN_USER_REQUESTED:
      return {K::UserInitiated, "user initiated disconnect"};
    case RN_PROVIDER_INITIATED:
      return {K::ServerInitiated, "server initiated disconnect"};
    case RN_DOMAIN_DISCONNECTED:
      return {K::Other, "domain disconnected"};
    case RN_TOKEN_PURGED:
      return {K::Other, "token purged"};
    case RN_CHANNEL_PURGED:
      return {K::Other, "channel purged"};
    default:
      return {K::Other, fmt::format("disconnect reason {}", ultimatum_reason)};
  }
}

Result<SaveSessionInfo> decode_save_session_info(std::span<const uint8_t> body) {
  wire::Reader r(body, "save session info");
  TH_TRY(uint32_t type, r.u32());
  SaveSessionInfo info;
  switch (type) {
    case INFOTYPE_LOGON: {
      info.type = SaveSessionInfo::Type::Logon;
      LogonInfo l;
      TH_TRY(uint32_t cb_domain, r.u32());
      // Both names sit in fixed slots, 52 and 512 bytes, so the session id is at offset 576 of the
      // body however short the names are.
      TH_TRY(l.domain, utf16_field(r, 52, cb_domain, 52));
      TH_TRY(uint32_t cb_user, r.u32());
      TH_TRY(l.user_name, utf16_field(r, 512, cb_user, 512));
      TH_TRY(l.session_id, r.u32());
      info.logon = std::move(l);
      return info;
    }
    case INFOTYPE_LOGON_LONG: {
      info.type = SaveSessionInfo::Type::LogonLong;
      LogonInfo l;
      TH_TRY_VOID(r.skip(2 + 4));  // version, size
      TH_TRY(l.session_id, r.u32());
      TH_TRY(uint32_t cb_domain, r.u32());
      TH_TRY(uint32_t cb_user, r.u32());
      // With this padding the part after the type is 2 + 4 + 4 + 4 + 4 + 558 = 576 bytes, and the
      // names start at offset 580 of the body.
      TH_TRY_VOID(r.skip(558));
      // The names are packed without padding here, so slot and used size are the same number and
      // only the 512-byte limit can refuse them.
      TH_TRY(l.domain, utf16_field(r, cb_domain, cb_domain, 512));
      TH_TRY(l.user_name, utf16_field(r, cb_user, cb_user, 512));
      info.logon = std::move(l);
      return info;
    }
    case INFOTYPE_LOGON_PLAINNOTIFY:
      info.type = SaveSessionInfo::Type::PlainNotify;
      return info;
    case INFOTYPE_LOGON_EXTENDED_INFO:
      info.type = SaveSessionInfo::Type::ExtendedInfo;
      return decode_extended(r, std::move(info));
    default:
      return r.error("unknown info type");
  }
}

Result<ShareEvent> decode_share_pdu(std::span<const uint8_t> pdu) {
  wire::Reader r(pdu, "share control PDU");
  TH_TRY(uint16_t total, r.u16());
  // A total length of 0x8000 marks a flow-control PDU, which has no further header.
  if (total == 0x8000) return ShareControl{0, {}};
  // The header alone takes 6 bytes, which also keeps total - 6 below from wrapping. Bytes of the
  // PDU behind total are ignored: with total 18 in a 20-byte span, the body is 12 bytes.
  if (total < 6 || total > pdu.size()) return r.error("bad length");
  TH_TRY(uint16_t type, r.u16());
  TH_TRY_VOID(r.skip(2));  // pduSource
  wire::Reader body(pdu.subspan(6, total - 6), "share control PDU");
  // The type is in the low four bits and the version above them, so 0x17 is a data PDU.
  switch (type & 0xF) {
    case PDUTYPE_DEACTIVATEALLPDU: {
      DeactivateAll d;
      TH_TRY(d.share_id, body.u32());
      return d;
    }
    case PDUTYPE_DATAPDU:
      break;
    default:
      return ShareControl{uint16_t(type & 0xF), body.rest()};
  }
  wire::Reader d(body.rest(), "share data PDU");
  ShareData sd;
  TH_TRY(sd.share_id, d.u32());
  TH_TRY_VOID(d.skip(4));  // pad, stream id, uncompressed length
  TH_TRY(sd.pdu_type2, d.u8());
  TH_TRY(uint8_t compressed_type, d.u8());
  TH_TRY_VOID(d.skip(2));
  // This must come before the body is looked at, as compressed bytes would otherwise be decoded as
  // plain fields.
  if (compressed_type & PACKET_COMPRESSED) return d.error("compressed data was not negotiated");
  sd.body = d.rest();
  // b is a separate reader, so sd.body is still whole when the default case hands it on.
  wire::Reader b(sd.body, "share data PDU");
  switch (sd.pdu_type2) {
    case PDUTYPE2_SET_ERROR_INFO_PDU: {
      ErrorInfo e;
      TH_TRY(e.code, b.u32());
      return e;
    }
    case PDUTYPE2_SHUTDOWN_DENIED:
      return ShutdownDenied{};
    case PDUTYPE2_SAVE_SESSION_INFO: {
      TH_TRY(auto info, decode_save_session_info(sd.body));
      return info;
    }
    default:
      return sd;
  }
}

std::vector<uint8_t> encode_shutdown_request(uint32_t share_id, uint16_t user_channel_id) {
  // 18 bytes are the 6 of the share control header and the 12 of the share data header; a shutdown
  // request has no body.
  wire::Writer w(18);
  w.u16(18).u16(PDUTYPE_DATAPDU | TS_PROTOCOL_VERSION).u16(user_channel_id);
  // The uncompressed length counts from the PDU type on: 4 bytes and no body.
  w.u32(share_id).u8(0).u8(STREAM_LOW).u16(4).u8(PDUTYPE2_SHUTDOWN_REQUEST).u8(0).u16(0);
  return w.take();
}

}  // namespace tarnhollow::rdp::session
