/*
 * Encodes and decodes the PDUs of the RDP connection sequence from client info and licensing to
 * capabilities and finalization, with some share data PDUs of the running session. Incoming bytes
 * pass through decode_share_control first; its body goes to decode_demand_active or, for data
 * PDUs, to decode_share_data, whose data the small decoders at the end take. Outgoing share data
 * is framed by encode_share_data, while encode_confirm_active builds its own header around the
 * sets collected by CapsWriter. The functions share no state: the caller carries the user id and
 * share id from one step to the next.
 */
#include "rdp/share.hpp"

#include <fmt/format.h>

#include "base/secret.hpp"
#include "rdp/errors.hpp"
#include "rdp/ntlm.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp::share {

namespace {

constexpr uint16_t SERVER_CHANNEL_ID = 0x03EA;
constexpr uint8_t STREAM_LOW = 1;

// Writes the text and a two-byte terminator, which is there even for an empty string. The length
// written elsewhere may or may not count it, so each caller has to add the 2 itself where the
// field wants it.
void unicode_field(wire::Writer& w, const std::vector<uint8_t>& units) {
  w.bytes(units);
  w.u16(0);
}

// Gives the licensing failures one error kind, General, so that only their text tells them apart.
Error license_error(std::string text) {
  return connection_error(ConnectionError{ConnectionErrorKind::General}, std::move(text));
}

// Collects capability sets in one buffer and fills in each set's length once its body is known.
// begin and end must come in pairs and can't be nested, because start_ remembers one set only. The
// count grows in begin, so it stays in step with the sets written.
class CapsWriter {
 public:
  // The zero is a placeholder for the length. The returned reference is the collector's own
  // writer, so what the caller writes through it becomes the body of the set.
  wire::Writer& begin(uint16_t type) {
    start_ = w_.size();
    w_.u16(type);
    w_.u16(0);
    ++count_;
    return w_;
  }
  // The length includes the 4 bytes of type and length: a brush set with one 32-bit value gets 8.
  void end() { w_.put_u16_at(start_ + 2, uint16_t(w_.size() - start_)); }
  uint16_t count() const { return count_; }
  std::vector<uint8_t> take() { return w_.take(); }

 private:
  wire::Writer w_;
  size_t start_ = 0;
  uint16_t count_ = 0;
};

}  // namespace

// Builds the client info PDU: the lengths of all five main strings first, then the strings in the
// same order. The strings are converted up front because the lengths are in bytes of UTF-16, not
// in characters.
std::vector<uint8_t> encode_client_info(const ClientInfo& info) {
  auto domain = ntlm::utf16le(info.domain);
  auto user = ntlm::utf16le(info.user_name);
  auto shell = ntlm::utf16le(info.alternate_shell);
  auto dir = ntlm::utf16le(info.working_dir);
  auto address = ntlm::utf16le(info.client_address);
  auto client_dir = ntlm::utf16le(info.client_dir);
  wire::Writer w;
  w.u16(SEC_INFO_PKT);
  w.u16(0);
  w.u32(0);  // code page
  w.u32(info.flags);
  // These five lengths leave out the terminator. A domain of two basic characters is announced as
  // 4 and takes 6 bytes below.
  w.u16(uint16_t(domain.size()));
  w.u16(uint16_t(user.size()));
  w.u16(0);  // password: none
  w.u16(uint16_t(shell.size()));
  w.u16(uint16_t(dir.size()));
  unicode_field(w, domain);
  unicode_field(w, user);
  // The empty password still needs its terminator; without it the shell would be read as the
  // password.
  w.u16(0);
  unicode_field(w, shell);
  unicode_field(w, dir);
  // Extended info.
  w.u16(0x0002);  // AF_INET
  // In the extended part the lengths do count the terminator: an address of 9 characters takes 18
  // bytes and is announced as 20.
  w.u16(uint16_t(address.size() + 2));
  unicode_field(w, address);
  w.u16(uint16_t(client_dir.size() + 2));
  unicode_field(w, client_dir);
  w.zeros(172);  // time zone: bias 0, no names, no transition dates
  w.u32(0);      // client session id
  w.u32(info.performance_flags);
  w.u16(0);  // no auto-reconnect cookie
  return w.take();
}

// Decides from one licensing PDU whether the connection may go on. Only the outcome is returned;
// the content of a granted licence is not read.
Result<LicenseOutcome> decode_license(std::span<const uint8_t> payload) {
  wire::Reader r(payload, "licensing PDU");
  TH_TRY(uint16_t flags, r.u16());
  TH_TRY_VOID(r.u16());
  // The flag comes from the security header in front of the message, so a PDU of another kind is
  // refused before its bytes are taken for a message type.
  if (!(flags & SEC_LICENSE_PKT)) return fail(license_error("licensing: expected a licensing PDU"));
  TH_TRY(uint8_t type, r.u8());
  TH_TRY_VOID(r.u8());
  TH_TRY_VOID(r.u16());
  switch (type) {
    // An error alert is also how a server says that no licence is needed: code 0x07 with
    // transition 0x02 is success, and any other pair is a refusal.
    case 0xFF: {
      TH_TRY(uint32_t code, r.u32());
      TH_TRY(uint32_t transition, r.u32());
      if (code == 0x07 && transition == 0x02) return LicenseOutcome::ValidClient;
      return fail(license_error(
          fmt::format("licensing: the server refused the client (error 0x{:08X}, transition {})",
                      code, transition)));
    }
    // A new and an upgraded licence count alike, and the rest of the message is left unread.
    case 0x03:
    case 0x04:
      return LicenseOutcome::Licensed;
    case 0x01:
      return fail(license_error(
          "licensing: the server asks for a client licence, which this client does not carry"));
    case 0x02:
      return fail(license_error("licensing: unexpected platform challenge"));
    default:
      return fail(license_error(fmt::format("licensing: unknown message type 0x{:02X}", type)));
  }
}

// Splits the share control header from its body. The body is a view into payload, so payload must
// outlive the result.
Result<ShareControl> decode_share_control(std::span<const uint8_t> payload) {
  wire::Reader r(payload, "share control header");
  TH_TRY(uint16_t total, r.u16());
  if (total == 0x8000) return ShareControl{};  // flow PDU
  // A header of 4 bytes, without the source, is accepted here. The upper bound keeps the subspan
  // below inside the payload.
  if (total < 4 || total > payload.size())
    return fail(pdu_error("share control header: bad total length"));
  TH_TRY(uint16_t type, r.u16());
  ShareControl c;
  c.type = type & 0x0F;
  if (total >= 6) {
    TH_TRY(c.source, r.u16());
  }
  // The position is 6 when the source was read and 4 when it was not, so the body starts in the
  // right place for both. With total 20 in a 24-byte payload it is the 14 bytes from offset 6, and
  // the last 4 are dropped.
  c.body = payload.subspan(r.position(), total - r.position());
  return c;
}

// Splits the 12-byte share data header from its data. The compression flags are passed on
// unchecked, so the caller has to look at them before reading the data as plain fields.
Result<ShareData> decode_share_data(std::span<const uint8_t> body) {
  wire::Reader r(body, "share data header");
  ShareData d;
  TH_TRY(d.share_id, r.u32());
  TH_TRY_VOID(r.skip(4));  // pad, stream id, uncompressed length
  TH_TRY(d.type2, r.u8());
  TH_TRY(d.compression, r.u8());
  TH_TRY_VOID(r.u16());  // compressed length
  // The data runs to the end of body and the length fields are not consulted, so body must already
  // be cut to the PDU's total length, as decode_share_control does.
  d.data = r.rest();
  return d;
}

std::vector<uint8_t> encode_share_data(uint16_t user_id, uint32_t share_id, uint8_t type2,
                                       std::span<const uint8_t> data) {
  wire::Writer w;
  // 18 is 6 bytes of share control header plus 12 of share data header. For 8 bytes of data the
  // total is 26 and the uncompressed length below is 12, since that one counts from the type on.
  w.u16(uint16_t(18 + data.size()));
  w.u16(PDUTYPE_DATAPDU | 0x10);
  w.u16(user_id);
  w.u32(share_id);
  w.u8(0);
  w.u8(STREAM_LOW);
  w.u16(uint16_t(data.size() + 4));
  w.u8(type2);
  w.u8(0);
  w.u16(0);
  w.bytes(data);
  return w.take();
}

// Reads the server's offer and keeps the values the client acts on. If a set appears twice, the
// later one overwrites the values of the earlier.
Result<DemandActive> decode_demand_active(std::span<const uint8_t> body) {
  wire::Reader r(body, "demand active");
  DemandActive d;
  TH_TRY(d.share_id, r.u32());
  TH_TRY(uint16_t source_len, r.u16());
  TH_TRY_VOID(r.u16());  // combined capabilities length
  TH_TRY_VOID(r.skip(source_len));
  TH_TRY(uint16_t count, r.u16());
  TH_TRY_VOID(r.u16());
  bool have_bitmap = false;
  for (uint16_t i = 0; i < count; ++i) {
    TH_TRY(uint16_t type, r.u16());
    TH_TRY(uint16_t length, r.u16());
    // The length includes its own 4-byte header; a smaller value would make length - 4 negative.
    if (length < 4) return fail(pdu_error("demand active: capability set too short"));
    TH_TRY(auto cap, r.bytes(length - 4));
    // Every type is recorded, including those the switch doesn't know, in the server's order.
    d.capability_types.push_back(type);
    // r is already past this set, so fields that c leaves unread, or a whole unknown set, can't
    // shift the next one.
    wire::Reader c(cap, "capability set");
    switch (type) {
      case CAPSTYPE_GENERAL: {
        // Five 16-bit fields precede the extra flags, in the same layout that
        // encode_confirm_active writes.
        TH_TRY_VOID(c.skip(10));
        TH_TRY(uint16_t extra, c.u16());
        d.fast_path_output = extra & 0x0001;
        break;
      }
      case CAPSTYPE_BITMAP: {
        TH_TRY(d.preferred_bpp, c.u16());
        TH_TRY_VOID(c.skip(6));
        TH_TRY(d.desktop_width, c.u16());
        TH_TRY(d.desktop_height, c.u16());
        have_bitmap = true;
        break;
      }
      case CAPSTYPE_VIRTUALCHANNEL: {
        TH_TRY_VOID(c.u32());
        // The chunk size is optional in this set. When it is absent, vc_chunk_size keeps its
        // initial value.
        if (c.remaining() >= 4) {
          TH_TRY(uint32_t size, c.u32());
          d.vc_chunk_size = size;
        }
        break;
      }
      case CAPSTYPE_INPUT: {
        TH_TRY(d.input_flags, c.u16());
        break;
      }
      case CAPSTYPE_MULTIFRAGMENTUPDATE: {
        TH_TRY(uint32_t size, c.u32());
        d.multifragment_max = size;
        break;
      }
      default:
        break;
    }
  }
  // The bitmap set is the source of the desktop size and colour depth, so an offer without it is
  // refused.
  if (!have_bitmap) return fail(pdu_error("demand active: no bitmap capability set"));
  return d;
}

// Answers Demand Active with the client's own capability sets. The sets are built first because
// their count and combined size stand in front of them. Each block has its own scope so that w can
// name the shared writer again.
std::vector<uint8_t> encode_confirm_active(uint16_t user_id, uint32_t share_id,
                                           const ClientCapabilities& caps) {
  CapsWriter cw;
  {
    auto& w = cw.begin(CAPSTYPE_GENERAL);
    w.u16(caps.os_major_type);
    w.u16(0);       // os minor type
    w.u16(0x0200);  // protocol version
    w.u16(0);
    w.u16(0);  // compression types
    // Fast-path output, long credentials, auto-reconnect, salted checksums, no bitmap
    // compression header.
    w.u16(0x0001 | 0x0004 | 0x0008 | 0x0010 | 0x0400);
    w.u16(0);  // update capability
    w.u16(0);  // remote unshare
    w.u16(0);  // compression level
    w.u8(1);   // refresh rect
    w.u8(1);   // suppress output
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_BITMAP);
    w.u16(caps.bpp);
    // These three values fill the 6 bytes that decode_demand_active skips between the colour depth
    // and the desktop size.
    w.u16(1);
    w.u16(1);
    w.u16(1);
    w.u16(caps.desktop_width);
    w.u16(caps.desktop_height);
    w.u16(0);
    w.u16(1);  // desktop resize
    w.u16(1);  // bitmap compression
    w.u8(0);   // high colour flags
    // Skip alpha; with lossy compression allowed, colour subsampling and dynamic fidelity.
    w.u8(caps.lossy_bitmap_compression ? 0x0E : 0x08);
    w.u16(1);  // multiple rectangles
    w.u16(0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_ORDER);
    w.zeros(16);  // terminal descriptor
    w.u32(0);
    w.u16(1);   // desktop save x granularity
    w.u16(20);  // y granularity
    w.u16(0);
    w.u16(1);       // maximum order level
    w.u16(0);       // number of fonts
    w.u16(0x002A);  // negotiate order support, zero bounds deltas, colour index support
    w.zeros(32);    // no drawing orders
    w.u16(0);       // text flags
    w.u16(0);       // order support ex flags
    w.u32(0);
    w.u32(0);  // desktop save size
    w.u16(0);
    w.u16(0);
    w.u16(0);  // text ANSI code page
    w.u16(0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_POINTER);
    w.u16(1);  // colour pointers
    // Both pointer cache sizes follow server_pointer, so with it off the client announces no room
    // for pointer shapes.
    w.u16(caps.server_pointer ? 25 : 0);
    w.u16(caps.server_pointer ? 25 : 0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_INPUT);
    // Scancodes, extended mouse, fast-path input (both forms), unicode, horizontal wheel.
    w.u16(0x0001 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0100);
    w.u16(0);
    // The keyboard values come from the caller and are repeated to the server unchanged.
    w.u32(caps.keyboard_layout);
    w.u32(caps.keyboard_type);
    w.u32(caps.keyboard_subtype);
    w.u32(caps.keyboard_function_keys);
    w.zeros(64);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_BRUSH);
    w.u32(0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_GLYPHCACHE);
    w.zeros(40);
    w.u32(0);
    w.u16(0);  // no glyph support
    w.u16(0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_OFFSCREENCACHE);
    w.u32(0);
    w.u16(0);
    w.u16(0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_VIRTUALCHANNEL);
    w.u32(0);  // no channel compression
    // The caller picks this size; the one the server offered is not applied here.
    w.u32(caps.vc_chunk_size);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_SOUND);
    w.u16(0x0001);  // beeps
    w.u16(0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_SHARE);
    w.u16(0);
    w.u16(0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_FONT);
    w.u16(0x0001);  // font list
    w.u16(0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_CONTROL);
    w.u16(0);
    w.u16(0);
    w.u16(2);  // never ask for control
    w.u16(2);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_ACTIVATION);
    w.zeros(8);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_COLORCACHE);
    w.u16(6);
    w.u16(0);
    cw.end();
  }
  {
    auto& w = cw.begin(CAPSTYPE_MULTIFRAGMENTUPDATE);
    w.u32(caps.multifragment_max);
    cw.end();
  }
  {
    // The built codecs (interleaved and planar) need no entry here.
    auto& w = cw.begin(CAPSTYPE_BITMAP_CODECS);
    // The codec count is a single byte, so this set is 5 bytes long.
    w.u8(0);
    cw.end();
  }
  uint16_t count = cw.count();
  auto sets = cw.take();

  static constexpr uint8_t source[] = {'t', 'a', 'r', 'n', 'h', 'o', 'l', 'l', 'o', 'w', 0};
  wire::Writer w;
  w.u16(0);  // total length, patched below
  w.u16(PDUTYPE_CONFIRMACTIVEPDU | 0x10);
  w.u16(user_id);
  w.u32(share_id);
  w.u16(SERVER_CHANNEL_ID);
  // sizeof includes the closing zero of the name, giving 11.
  w.u16(sizeof(source));
  // The combined length covers the count and padding that follow the name, 4 bytes, as well as the
  // sets.
  w.u16(uint16_t(4 + sets.size()));
  w.bytes(source);
  w.u16(count);
  w.u16(0);
  w.bytes(sets);
  // The total is known only now. It covers the PDU from its first byte, header included.
  w.put_u16_at(0, uint16_t(w.size()));
  return w.take();
}

// Gives the client's four finalization PDUs in the order they must be sent: synchronize,
// cooperate, request control, font list. Each is a complete share data PDU; with 4 bytes of data
// the first is 22 bytes, and the others, with 8 each, are 26.
std::vector<std::vector<uint8_t>> client_finalization(uint16_t user_id, uint32_t share_id) {
  std::vector<std::vector<uint8_t>> out;
  wire::Writer sync;
  sync.u16(1);  // SYNCMSGTYPE_SYNC
  sync.u16(SERVER_CHANNEL_ID);
  out.push_back(encode_share_data(user_id, share_id, PDUTYPE2_SYNCHRONIZE, sync.view()));
  for (uint16_t action : {CTRLACTION_COOPERATE, CTRLACTION_REQUEST_CONTROL}) {
    wire::Writer c;
    c.u16(action);
    c.u16(0);
    c.u32(0);
    out.push_back(encode_share_data(user_id, share_id, PDUTYPE2_CONTROL, c.view()));
  }
  wire::Writer fonts;
  // No fonts are listed, so a single PDU is both the first and the last of the list.
  fonts.u16(0);
  fonts.u16(0);
  fonts.u16(0x0003);  // first and last
  fonts.u16(0x0032);
  out.push_back(encode_share_data(user_id, share_id, PDUTYPE2_FONTLIST, fonts.view()));
  return out;
}

// Takes the user id before the share id, the reverse of session::encode_shutdown_request. Both are
// plain integers, so swapped arguments may compile.
std::vector<uint8_t> shutdown_request(uint16_t user_id, uint32_t share_id) {
  return encode_share_data(user_id, share_id, PDUTYPE2_SHUTDOWN_REQUEST, {});
}

// Only the action is read; the two ids behind it are ignored.
Result<uint16_t> decode_control_action(std::span<const uint8_t> data) {
  wire::Reader r(data, "control PDU");
  return r.u16();
}

Result<uint32_t> decode_error_info(std::span<const uint8_t> data) {
  wire::Reader r(data, "set error info PDU");
  return r.u32();
}

namespace {

constexpr uint32_t INFOTYPE_LOGON = 0;
constexpr uint32_t INFOTYPE_LOGON_LONG = 1;
constexpr uint32_t INFOTYPE_LOGON_PLAINNOTIFY = 2;
constexpr uint32_t INFOTYPE_LOGON_EXTENDED_INFO = 3;
constexpr uint32_t LOGON_EX_AUTORECONNECTCOOKIE = 0x1;
constexpr uint32_t LOGON_EX_LOGONERRORS = 0x2;

// Consumes the whole slot but converts only its used part, so that padding never becomes text. A
// used size of 60 in a 52-byte slot is an error.
Result<std::string> utf16_field(wire::Reader& r, size_t field, uint32_t used, size_t limit) {
  if (used > field || used > limit) return r.error("name too long");
  TH_TRY(auto bytes, r.bytes(field));
  return wire::from_utf16le(bytes.first(used));
}

Result<SaveSessionInfo> decode_extended(wire::Reader& r, SaveSessionInfo info) {
  TH_TRY(uint16_t length, r.u16());
  (void)length;
  TH_TRY(uint32_t present, r.u32());
  // Each field present starts with its own size, and a clear bit means that not even the size is
  // there. With only the errors bit set, the size of the logon errors follows the presence bits at
  // once.
  if (present & LOGON_EX_AUTORECONNECTCOOKIE) {
    TH_TRY(uint32_t cb, r.u32());
    TH_TRY(auto field, r.bytes(cb));
    wire::Reader f(field, "auto-reconnect cookie");
    TH_TRY(uint32_t len, f.u32());
    TH_TRY(uint32_t version, f.u32());
    // Checked before the logon id and random bits are read, so a cookie of another layout is never
    // stored.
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

// Decodes the logon notice by its leading type. The layouts match those in
// session::decode_save_session_info, which is a separate copy: a change here doesn't reach it.
Result<SaveSessionInfo> decode_save_session_info(std::span<const uint8_t> body) {
  wire::Reader r(body, "save session info");
  TH_TRY(uint32_t type, r.u32());
  SaveSessionInfo info;
  switch (type) {
    case INFOTYPE_LOGON: {
      info.type = SaveSessionInfo::Type::Logon;
      LogonInfo l;
      TH_TRY(uint32_t cb_domain, r.u32());
      // The size given is that of the text, not of the slot, so a domain of 10 bytes still moves
      // the reader by 52.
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
      TH_TRY_VOID(r.skip(558));
      // Domain and user follow each other directly: with sizes 8 and 10 they take offsets 580 to
      // 587 and 588 to 597 of the body.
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
      // The type is set before info is moved, so the helper returns it together with whichever
      // optional parts it finds; both may be missing.
      return decode_extended(r, std::move(info));
    default:
      return r.error("unknown info type");
  }
}

}  // namespace tarnhollow::rdp::share
