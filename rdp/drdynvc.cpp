/*
 * Runs the client side of the dynamic channel protocol. The server's create request ties a channel
 * id to a processor registered by name; data PDUs are then delivered directly or collected in the
 * channel's buffer until the announced length is reached, and the processor's replies go back
 * through encode_message. Channels share one reassembly budget, so each path that ends a message
 * or channel must go through end_message to return its share. Processors must be attached before
 * the server asks for their channel, or the request is declined.
 */
#include "rdp/drdynvc.hpp"

#include <algorithm>

#include "rdp/errors.hpp"

namespace tarnhollow::rdp::dvc {

namespace {

constexpr uint8_t CMD_CREATE = 0x01;
constexpr uint8_t CMD_DATA_FIRST = 0x02;
constexpr uint8_t CMD_DATA = 0x03;
constexpr uint8_t CMD_CLOSE = 0x04;
constexpr uint8_t CMD_CAPABILITY = 0x05;
constexpr uint8_t CMD_DATA_FIRST_COMPRESSED = 0x06;
constexpr uint8_t CMD_DATA_COMPRESSED = 0x07;
// Version 2 adds only priority charges; version 3 would allow compressed data.
constexpr uint16_t CLIENT_CAPS_VERSION = 2;
// Counts the name without its terminating zero.
constexpr size_t MAX_NAME = 256;

// Size code of a variable-width field: 0, 1, 2 for 1, 2, 4 bytes.
uint8_t size_code(uint32_t v) {
  return v <= 0xFF ? 0 : v <= 0xFFFF ? 1 : 2;
}

// `code` must come from size_code(v); a smaller one would cut the value off.
void put_var(wire::Writer& w, uint8_t code, uint32_t v) {
  if (code == 0)
    w.u8(uint8_t(v));
  else if (code == 1)
    w.u16(uint16_t(v));
  else
    w.u32(v);
}

Result<uint32_t> read_var(wire::Reader& r, uint8_t code) {
  switch (code) {
    case 0: {
      TH_TRY(uint8_t v, r.u8());
      return v;
    }
    case 1: {
      TH_TRY(uint16_t v, r.u16());
      return v;
    }
    case 2:
      return r.u32();
    // The two-bit field can also hold 3, which stands for no size.
    default:
      return r.error("bad field size");
  }
}

std::vector<uint8_t> close_pdu(uint32_t id) {
  wire::Writer w;
  uint8_t c = size_code(id);
  w.u8(uint8_t(CMD_CLOSE << 4 | c));
  put_var(w, c, id);
  return w.take();
}

}  // namespace

// Attaching a name again affects later channels only: an open channel holds its own pointer to its
// processor.
void DrdynvcClient::attach(std::string name, std::shared_ptr<DvcProcessor> processor) {
  listeners_[std::move(name)] = std::move(processor);
}

std::optional<uint32_t> DrdynvcClient::channel_id(std::string_view name) const {
  // Names may repeat among open channels; the map is ordered by id, so the lowest id wins.
  for (const auto& [id, ch] : open_)
    if (ch.name == name) return id;
  return std::nullopt;
}

Result<wire::Messages> DrdynvcClient::wrap(uint32_t id, Result<wire::Messages> out) {
  if (!out) return fail(std::move(out).error());
  wire::Messages pdus;
  // One message may become several PDUs; they stay together and in order, as the receiver
  // reassembles by position.
  for (const auto& m : *out)
    for (auto& p : encode_message(id, m)) pdus.push_back(std::move(p));
  return pdus;
}

Result<wire::Messages> DrdynvcClient::deliver(uint32_t id, Open& ch,
                                              std::span<const uint8_t> message) {
  return wrap(id, ch.processor->process(id, message));
}

void DrdynvcClient::end_message(Open& ch) {
  // A dropped message was never added to the sum, so it must not be subtracted. On an idle channel
  // `expected` is 0 and nothing changes, which makes the call harmless there.
  if (ch.expected != 0 && !ch.dropping) reassembling_ -= ch.expected;
  // Hand the memory back: only what is being reassembled is counted against the bound, so a
  // message cut short must not leave its buffer's capacity behind on the channel.
  std::vector<uint8_t>().swap(ch.partial);
  ch.expected = 0;
  ch.received = 0;
  ch.dropping = false;
}

Result<wire::Messages> DrdynvcClient::process(std::span<const uint8_t> pdu) {
  wire::Reader r(pdu, "dynamic channel PDU");
  TH_TRY(uint8_t header, r.u8());
  // Command in the top four bits, then two size codes: 0x24 is Data First (2) with a two-byte
  // length (1) and a one-byte id (0).
  const uint8_t cmd = header >> 4, sp = (header >> 2) & 3, cb_id = header & 3;
  switch (cmd) {
    case CMD_CAPABILITY: {
      TH_TRY_VOID(r.skip(1));
      TH_TRY(uint16_t version, r.u16());
      if (version == 0) return r.error("bad capability version");
      // Settles on the lower of both versions; a non-zero value also makes ready() true.
      version_ = std::min(version, CLIENT_CAPS_VERSION);
      wire::Writer w;
      w.u8(CMD_CAPABILITY << 4).u8(0).u16(version_);
      return wire::Messages{w.take()};
    }
    case CMD_CREATE: {
      TH_TRY(uint32_t id, read_var(r, cb_id));
      auto rest = r.rest();
      auto end = std::find(rest.begin(), rest.end(), uint8_t(0));
      if (end == rest.end()) return r.error("channel name without terminator");
      if (size_t(end - rest.begin()) > MAX_NAME) return r.error("channel name too long");
      std::string name(rest.begin(), end);
      auto listener = listeners_.find(name);
      // An id already in use is declined too, so a repeated request cannot replace a live channel
      // and its half-built message.
      const bool accept =
          listener != listeners_.end() && !open_.contains(id) && open_.size() < MAX_OPEN_CHANNELS;
      wire::Writer w;
      uint8_t c = size_code(id);
      w.u8(uint8_t(CMD_CREATE << 4 | c));
      put_var(w, c, id);
      w.u32(accept ? 0 : CREATION_STATUS_NO_LISTENER);
      wire::Messages out{w.take()};
      if (!accept) return out;
      auto& ch = open_[id];
      ch.name = std::move(name);
      ch.processor = listener->second;
      // The creation response is already in `out`, so the processor's first messages follow it.
      TH_TRY(auto first, wrap(id, ch.processor->start(id)));
      for (auto& m : first) out.push_back(std::move(m));
      return out;
    }
    case CMD_DATA_FIRST:
    case CMD_DATA: {
      TH_TRY(uint32_t id, read_var(r, cb_id));
      uint32_t total = 0;
      if (cmd == CMD_DATA_FIRST) {
        TH_TRY(total, read_var(r, sp));
        if (total > MAX_MESSAGE_SIZE) return r.error("message too large");
        if (total < r.remaining()) return r.error("data longer than announced");
      }
      auto it = open_.find(id);
      if (it == open_.end()) return wire::Messages{};  // closed meanwhile: dropped
      Open& ch = it->second;
      auto data = r.rest();
      if (cmd == CMD_DATA_FIRST) {
        // A new first fragment abandons an unfinished message, whose share of the budget must be
        // returned before the new one is weighed.
        end_message(ch);
        if (total == data.size()) return deliver(id, ch, data);
        ch.expected = total;
        ch.received = uint32_t(data.size());
        // `expected` and `received` are set before this test because a dropped message is still
        // counted to its end. Two 16 MiB messages fill the budget exactly; a third on another
        // channel is dropped.
        if (reassembling_ + total > MAX_REASSEMBLY_TOTAL) {
          ch.dropping = true;
          ++dropped_;
          return wire::Messages{};
        }
        reassembling_ += total;
        // The announced length is only a claim: 16 MiB announced with 1 KiB sent reserves 64 KiB,
        // and the rest follows as data arrives.
        ch.partial.reserve(std::min<size_t>(total, 64 * 1024));
        ch.partial.assign(data.begin(), data.end());
        return wire::Messages{};
      }
      // With no message under way, a Data PDU is a complete message by itself.
      if (ch.expected == 0) return deliver(id, ch, data);
      if (data.size() > ch.expected - ch.received) return r.error("data longer than announced");
      ch.received += uint32_t(data.size());
      if (ch.dropping) {
        // Counting up to the end matters: otherwise the remaining fragments would be delivered as
        // messages of their own.
        if (ch.received == ch.expected) end_message(ch);
        return wire::Messages{};
      }
      // Grow towards the announced length, never past it: what is held is what was counted.
      if (ch.partial.capacity() < ch.received)
        ch.partial.reserve(
            std::min<size_t>(ch.expected, std::max<size_t>(ch.received, 2 * ch.partial.size())));
      ch.partial.insert(ch.partial.end(), data.begin(), data.end());
      if (ch.received < ch.expected) return wire::Messages{};
      // Taken out first because end_message frees the buffer; the channel is idle again by the
      // time the processor runs.
      std::vector<uint8_t> whole = std::move(ch.partial);
      end_message(ch);
      return deliver(id, ch, whole);
    }
    case CMD_CLOSE: {
      TH_TRY(uint32_t id, read_var(r, cb_id));
      auto it = open_.find(id);
      if (it == open_.end()) return wire::Messages{};
      // Keeps the processor alive past the erase, which destroys the channel's own pointer. By the
      // time close runs, channel_id no longer finds this channel.
      auto processor = it->second.processor;
      end_message(it->second);
      open_.erase(it);
      processor->close(id);
      return wire::Messages{close_pdu(id)};
    }
    case CMD_DATA_FIRST_COMPRESSED:
    case CMD_DATA_COMPRESSED:
      return r.error("compressed data was not negotiated");
    default:
      return r.error("unsupported command");
  }
}

// Does not check that the id is open. An empty message still yields one Data PDU, without payload.
wire::Messages DrdynvcClient::encode_message(uint32_t id, std::span<const uint8_t> message) const {
  wire::Messages out;
  const uint8_t c = size_code(id);
  const size_t id_len = c == 0 ? 1 : c == 1 ? 2 : 4;
  const size_t room = MAX_PDU_SIZE - 1 - id_len;
  if (message.size() <= room) {
    wire::Writer w;
    w.u8(uint8_t(CMD_DATA << 4 | c));
    put_var(w, c, id);
    w.bytes(message);
    out.push_back(w.take());
    return out;
  }
  const uint32_t total = uint32_t(message.size());
  const uint8_t lc = size_code(total);
  const size_t len_len = lc == 0 ? 1 : lc == 1 ? 2 : 4;
  // The length field takes room from the first PDU only. For a one-byte id `room` is 1598, so 2000
  // bytes go out as 1596 in Data First and 404 in one Data PDU.
  size_t at = std::min(message.size(), room - len_len);
  wire::Writer first;
  first.u8(uint8_t(CMD_DATA_FIRST << 4 | lc << 2 | c));
  put_var(first, c, id);
  put_var(first, lc, total);
  first.bytes(message.first(at));
  out.push_back(first.take());
  while (at < message.size()) {
    size_t n = std::min(room, message.size() - at);
    wire::Writer w;
    w.u8(uint8_t(CMD_DATA << 4 | c));
    put_var(w, c, id);
    w.bytes(message.subspan(at, n));
    out.push_back(w.take());
    at += n;
  }
  return out;
}

}  // namespace tarnhollow::rdp::dvc
