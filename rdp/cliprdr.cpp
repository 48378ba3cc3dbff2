/*
 * Turns clipboard channel messages into replies and events, and local clipboard actions into
 * messages to send. Incoming bytes enter through process(), which answers what it can itself and
 * hands the rest out as events; the caller comes back with announce, request or respond calls.
 * Server capabilities have to arrive before Monitor Ready, because the negotiated flags are
 * computed there and later decide how names are encoded and whether files may be offered. The
 * offered file list, the locks and the one pending paste carry over between calls, and sweep()
 * ends overdue locks and an overdue paste by the caller's clock.
 */
#include "rdp/cliprdr.hpp"

#include <algorithm>

#include "rdp/errors.hpp"

namespace tarnhollow::rdp::cliprdr {

namespace {

constexpr uint16_t CB_MONITOR_READY = 0x0001;
constexpr uint16_t CB_FORMAT_LIST = 0x0002;
constexpr uint16_t CB_FORMAT_LIST_RESPONSE = 0x0003;
constexpr uint16_t CB_FORMAT_DATA_REQUEST = 0x0004;
constexpr uint16_t CB_FORMAT_DATA_RESPONSE = 0x0005;
constexpr uint16_t CB_TEMP_DIRECTORY = 0x0006;
constexpr uint16_t CB_CLIP_CAPS = 0x0007;
constexpr uint16_t CB_FILECONTENTS_REQUEST = 0x0008;
constexpr uint16_t CB_FILECONTENTS_RESPONSE = 0x0009;
constexpr uint16_t CB_LOCK_CLIPDATA = 0x000A;
constexpr uint16_t CB_UNLOCK_CLIPDATA = 0x000B;
constexpr uint16_t CB_RESPONSE_OK = 0x0001;
constexpr uint16_t CB_RESPONSE_FAIL = 0x0002;
constexpr uint16_t CB_ASCII_NAMES = 0x0004;
constexpr uint16_t CB_CAPSTYPE_GENERAL = 0x0001;
constexpr uint32_t CB_CAPS_VERSION_2 = 0x0002;
constexpr uint32_t FD_ATTRIBUTES = 0x00000004;
constexpr uint32_t FD_WRITESTIME = 0x00000020;
constexpr uint32_t FD_FILESIZE = 0x00000040;
constexpr uint32_t FD_SHOWPROGRESSUI = 0x00004000;
// One descriptor as written below: 4 bytes of flags, 32 zeros, 4 of attributes, 16 zeros, 8 of
// write time, 8 of size and 520 of name make 592.
constexpr size_t DESCRIPTOR_SIZE = 592;

// Puts the 8-byte header before the body; its length field counts the body alone, which is how
// process() reads it back.
std::vector<uint8_t> pdu(uint16_t type, uint16_t flags, std::span<const uint8_t> data) {
  wire::Writer w(8 + data.size());
  w.u16(type).u16(flags).u32(uint32_t(data.size())).bytes(data);
  return w.take();
}

// One UTF-16 name ending in a zero unit; nothing when it is longer than the limit.
Result<std::optional<std::string>> long_name(wire::Reader& r) {
  auto rest = r.rest();
  size_t units = 0;
  for (;; ++units) {
    // Both bytes of the unit must be there, so an odd last byte counts as a missing terminator.
    // For 41 00 00 00 the loop stops at units = 1, four bytes are skipped and two are converted.
    if (2 * units + 1 >= rest.size()) return r.error("format name without terminator");
    if (rest[2 * units] == 0 && rest[2 * units + 1] == 0) break;
  }
  TH_TRY_VOID(r.skip(2 * units + 2));
  if (units > MAX_FORMAT_NAME_UNITS) return std::optional<std::string>();
  return std::optional<std::string>(wire::from_utf16le(rest.first(2 * units)));
}

}  // namespace

std::vector<uint8_t> file_size_answer(uint32_t stream_id, uint64_t size) {
  wire::Writer d(12);
  d.u32(stream_id).u64(size);
  return pdu(CB_FILECONTENTS_RESPONSE, CB_RESPONSE_OK, d.view());
}

Result<std::vector<uint8_t>> encode_file_group_descriptor(std::span<const FileDescriptor> files) {
  if (files.size() > MAX_FILES) return fail(pdu_error("file list: too many files"));
  wire::Writer w(4 + files.size() * DESCRIPTOR_SIZE);
  w.u32(uint32_t(files.size()));
  for (const auto& f : files) {
    auto name = wire::utf16le(f.name);
    if (name.size() / 2 > MAX_FILE_NAME_UNITS) return fail(pdu_error("file list: name too long"));
    uint32_t flags = FD_ATTRIBUTES | FD_SHOWPROGRESSUI;
    // An unknown size or write time still takes up its field, as zero; the absent flag marks it as
    // not given.
    if (f.size) flags |= FD_FILESIZE;
    if (f.last_write_time) flags |= FD_WRITESTIME;
    w.u32(flags).zeros(16 + 8 + 8).u32(f.attributes).zeros(8 + 8);
    w.u64(f.last_write_time.value_or(0));
    const uint64_t size = f.size.value_or(0);
    // High half first, unlike the 64-bit write time: a size of 0x100000002 is written as 1, then
    // 2.
    w.u32(uint32_t(size >> 32)).u32(uint32_t(size));
    // The limit of 259 units is 518 bytes, so at least one zero unit ends the name and the
    // subtraction cannot wrap.
    w.bytes(name).zeros(520 - name.size());
  }
  return w.take();
}

std::vector<uint8_t> CliprdrClient::encode_format_list(std::span<const Format> formats) const {
  wire::Writer d;
  const bool long_names = negotiated_ & CB_USE_LONG_FORMAT_NAMES;
  for (const auto& f : formats) {
    d.u32(f.id);
    auto name = wire::utf16le(f.name);
    // Must agree with how format_list() reads: a zero-ended name of free length, or a fixed
    // 36-byte entry.
    if (long_names) {
      d.bytes(name).u16(0);
    } else {
      // 32 bytes: at most 15 units and a terminator.
      name.resize(std::min<size_t>(name.size(), 30));
      d.bytes(name).zeros(32 - name.size());
    }
  }
  return pdu(CB_FORMAT_LIST, 0, d.view());
}

Result<wire::Messages> CliprdrClient::announce_formats(std::span<const Format> formats) {
  // From here on process() no longer answers a request for the file list's id itself but passes it
  // out as an event.
  file_group_.reset();
  return wire::Messages{encode_format_list(formats)};
}

Result<wire::Messages> CliprdrClient::announce_files(std::span<const FileDescriptor> files) {
  if (!(negotiated_ & CB_STREAM_FILECLIP_ENABLED))
    return fail(pdu_error("clipboard: file transfer was not negotiated"));
  // Encoded before the old list is replaced, so a list that is refused leaves the earlier offer in
  // place.
  TH_TRY(auto group, encode_file_group_descriptor(files));
  file_group_ = std::move(group);
  const Format list[] = {{FILE_GROUP_DESCRIPTOR_ID, FILE_GROUP_DESCRIPTOR_W},
                         {FILE_CONTENTS_ID, FILE_CONTENTS}};
  return wire::Messages{encode_format_list(list)};
}

wire::Messages CliprdrClient::request_data(uint32_t format_id, uint64_t now_ms) {
  // The response names no format, so this record supplies the id for the event that reports the
  // answer, the time-out or the giving up.
  pending_ = Pending{format_id, now_ms};
  wire::Writer d(4);
  d.u32(format_id);
  return {pdu(CB_FORMAT_DATA_REQUEST, 0, d.view())};
}

wire::Messages CliprdrClient::respond_data(bool ok, std::span<const uint8_t> data) {
  if (!ok) return {pdu(CB_FORMAT_DATA_RESPONSE, CB_RESPONSE_FAIL, {})};
  return {pdu(CB_FORMAT_DATA_RESPONSE, CB_RESPONSE_OK, data)};
}

wire::Messages CliprdrClient::respond_file_contents(uint32_t stream_id, bool ok,
                                                    std::span<const uint8_t> data) {
  wire::Writer d(4 + data.size());
  // The stream id goes out on failure too, so that the server can tell which request failed.
  d.u32(stream_id);
  if (ok) d.bytes(data);
  return {pdu(CB_FILECONTENTS_RESPONSE, ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL, d.view())};
}

Output CliprdrClient::sweep(uint64_t now_ms) {
  Output out;
  for (auto it = locks_.begin(); it != locks_.end();) {
    const auto& l = it->second;
    // Both tests are strict: with the default 60000 ms, a lock last used at 1000 stays at 61000
    // and goes at 61001. The differences are unsigned, so now_ms must not be earlier than the
    // stored times.
    if (now_ms - l.used > settings_.lock_inactivity_ms ||
        now_ms - l.created > settings_.lock_lifetime_ms) {
      // The server is told the data it locked is no longer held for it.
      wire::Writer d(4);
      d.u32(it->first);
      out.messages.push_back(pdu(CB_UNLOCK_CLIPDATA, 0, d.view()));
      out.events.push_back(Unlocked{it->first, true});
      it = locks_.erase(it);
    } else {
      ++it;
    }
  }
  if (pending_ && now_ms - pending_->since > settings_.transfer_timeout_ms) {
    out.events.push_back(FormatDataReceived{pending_->format_id, false, {}});
    // Once this is cleared, a late answer finds no pending paste and process() drops it.
    pending_.reset();
  }
  return out;
}

std::optional<FormatDataReceived> CliprdrClient::give_up_request() {
  if (!pending_) return std::nullopt;
  FormatDataReceived d{pending_->format_id, false, {}};
  pending_.reset();
  return d;
}

Result<Output> CliprdrClient::format_list(wire::Reader& r, uint16_t flags) {
  std::vector<Format> formats;
  bool refused = false;
  const bool long_names = negotiated_ & CB_USE_LONG_FORMAT_NAMES;
  // Each short entry is a 4-byte id and a 32-byte name, so a remainder means the list is damaged.
  if (!long_names && r.remaining() % 36 != 0) return r.error("bad short format list");
  while (!r.empty()) {
    Format f;
    TH_TRY(f.id, r.u32());
    if (long_names) {
      TH_TRY(auto name, long_name(r));
      if (!name)
        refused = true;
      else
        f.name = std::move(*name);
    } else {
      TH_TRY(auto raw, r.bytes(32));
      if (flags & CB_ASCII_NAMES) {
        auto end = std::find(raw.begin(), raw.end(), uint8_t(0));
        f.name.assign(raw.begin(), end);
      } else {
        f.name = wire::from_utf16le(raw);
      }
    }
    // Trips on the 257th entry; exactly 256 are accepted. Parsing stops at a refusal, so the
    // entries after it are not checked.
    if (formats.size() == MAX_FORMATS) refused = true;
    if (refused) break;
    formats.push_back(std::move(f));
  }
  Output out;
  // Too much to hold: the server hears that the list failed and nothing is offered locally.
  out.messages.push_back(
      pdu(CB_FORMAT_LIST_RESPONSE, refused ? CB_RESPONSE_FAIL : CB_RESPONSE_OK, {}));
  if (!refused) out.events.push_back(RemoteCopy{std::move(formats)});
  return out;
}

Result<Output> CliprdrClient::process(std::span<const uint8_t> bytes, uint64_t now_ms) {
  wire::Reader h(bytes, "clipboard PDU");
  TH_TRY(uint16_t type, h.u16());
  TH_TRY(uint16_t flags, h.u16());
  TH_TRY(uint32_t length, h.u32());
  // Limits the readers of the cases below to the declared body; bytes after it are ignored.
  TH_TRY(auto data, h.bytes(length));
  wire::Reader r(data, "clipboard PDU");
  Output out;
  switch (type) {
    case CB_CLIP_CAPS: {
      TH_TRY(uint16_t count, r.u16());
      TH_TRY_VOID(r.skip(2));
      for (uint16_t i = 0; i < count; ++i) {
        TH_TRY(uint16_t cap_type, r.u16());
        TH_TRY(uint16_t cap_length, r.u16());
        // The length includes its own 4 header bytes; a smaller one would turn the subtraction
        // below into a huge size. A general set of 12 leaves 8: version and flags.
        if (cap_length < 4) return r.error("bad capability length");
        TH_TRY(auto cap, r.bytes(cap_length - 4));
        if (cap_type != CB_CAPSTYPE_GENERAL) continue;
        wire::Reader c(cap, "clipboard capabilities");
        TH_TRY_VOID(c.skip(4));  // version
        TH_TRY(server_flags_, c.u32());
      }
      return out;
    }
    case CB_MONITOR_READY: {
      // Each Monitor Ready makes the local side announce its formats and walk its copied
      // files; a server repeating it in a loop would make us walk the disk without end. A
      // repeat is honoured again only after a pause.
      if (last_ready_ms_ && now_ms - *last_ready_ms_ < MONITOR_READY_INTERVAL_MS) {
        ++ignored_ready_;
        return out;
      }
      last_ready_ms_ = now_ms;
      const uint32_t client = CB_USE_LONG_FORMAT_NAMES | settings_.client_flags;
      // Set before the events go out, since announcing formats or files in answer to them depends
      // on it. If the server sent no capabilities it is 0: short names and no files.
      negotiated_ = client & server_flags_;
      wire::Writer caps(16);
      caps.u16(1).u16(0).u16(CB_CAPSTYPE_GENERAL).u16(12).u32(CB_CAPS_VERSION_2).u32(client);
      out.messages.push_back(pdu(CB_CLIP_CAPS, 0, caps.view()));
      out.events.push_back(NegotiatedCapabilities{negotiated_});
      out.events.push_back(FormatListRequested{});
      out.events.push_back(Ready{});
      return out;
    }
    case CB_FORMAT_LIST:
      return format_list(r, flags);
    case CB_FORMAT_LIST_RESPONSE:
      return out;
    case CB_FORMAT_DATA_REQUEST: {
      TH_TRY(uint32_t id, r.u32());
      // Answered from the stored descriptors, which stay in place for further requests; with no
      // list offered, the id is passed on like other formats.
      if (id == FILE_GROUP_DESCRIPTOR_ID && file_group_) {
        out.messages.push_back(pdu(CB_FORMAT_DATA_RESPONSE, CB_RESPONSE_OK, *file_group_));
        return out;
      }
      out.events.push_back(FormatDataRequested{id});
      return out;
    }
    case CB_FORMAT_DATA_RESPONSE: {
      if (!pending_) return out;  // nobody asked, or given up already
      FormatDataReceived d{pending_->format_id, (flags & CB_RESPONSE_OK) != 0, {}};
      pending_.reset();
      // An oversized answer still ends the paste, with ok false and no data, so the local side is
      // not left waiting.
      if (data.size() > MAX_FORMAT_DATA)
        d.ok = false;
      else if (d.ok)
        d.data.assign(data.begin(), data.end());
      out.events.push_back(std::move(d));
      return out;
    }
    case CB_FILECONTENTS_REQUEST: {
      FileContentsRequest q;
      TH_TRY(q.stream_id, r.u32());
      TH_TRY(q.index, r.i32());
      TH_TRY(q.flags, r.u32());
      TH_TRY(uint32_t low, r.u32());
      TH_TRY(uint32_t high, r.u32());
      q.position = uint64_t(high) << 32 | low;
      TH_TRY(q.requested, r.u32());
      // The clip data id is optional on the wire. Naming a held lock renews its idle time but not
      // its age, so steady reading does not carry it past the lifetime limit.
      if (r.remaining() >= 4) {
        TH_TRY(uint32_t id, r.u32());
        q.clip_data_id = id;
        if (auto it = locks_.find(id); it != locks_.end()) it->second.used = now_ms;
      }
      out.events.push_back(FileContentsRequested{q});
      return out;
    }
    case CB_LOCK_CLIPDATA: {
      TH_TRY(uint32_t id, r.u32());
      // With 64 locks held, a new id is dropped without an event, while a held id may be locked
      // again and has both its times restarted.
      if (!locks_.contains(id) && locks_.size() >= MAX_LOCKS) return out;
      locks_[id] = Lock{now_ms, now_ms};
      out.events.push_back(Locked{id});
      return out;
    }
    case CB_UNLOCK_CLIPDATA: {
      TH_TRY(uint32_t id, r.u32());
      // An id that is unknown, or that sweep() has already released, gives no event.
      if (locks_.erase(id)) out.events.push_back(Unlocked{id, false});
      return out;
    }
    case CB_FILECONTENTS_RESPONSE:
    case CB_TEMP_DIRECTORY:
      return out;  // we never ask the server for files, and the directory is the client's
    default:
      return h.error("unsupported message type");
  }
}

}  // namespace tarnhollow::rdp::cliprdr
