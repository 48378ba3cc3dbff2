/*
 * Splits outgoing channel messages into pieces, joins incoming ones and keeps the set of channels
 * offered. chunk puts the message's total length and the flags before each piece; arriving pieces
 * go through a channel's Dechunker, whose state spans its push calls until the last piece releases
 * the message. A channel that does not override process_oversized answers an overlong message with
 * an error.
 */
#include "rdp/svc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "rdp/errors.hpp"
#include "rdp/mcs.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp::svc {

uint32_t StaticChannel::options() const {
  return mcs::CHANNEL_OPTION_INITIALIZED | mcs::CHANNEL_OPTION_ENCRYPT_RDP |
         mcs::CHANNEL_OPTION_COMPRESS_RDP;
}

StaticChannelSet::Added StaticChannelSet::add(std::unique_ptr<StaticChannel> channel) {
  // The limit is checked first, so a full set answers LimitReached even for a name it already
  // holds.
  if (channels_.size() >= MAX_CHANNELS) return Added::LimitReached;
  for (const auto& c : channels_)
    if (c->name() == channel->name()) return Added::NameTaken;
  channels_.push_back(std::move(channel));
  return Added::Yes;
}

Result<std::vector<std::vector<uint8_t>>> StaticChannel::process_oversized(std::span<const uint8_t>,
                                                                           size_t length) {
  return fail(pdu_error(fmt::format("channel message of {} bytes is too large", length)));
}

std::vector<std::string> StaticChannelSet::names() const {
  std::vector<std::string> out;
  for (const auto& c : channels_) out.emplace_back(c->name());
  return out;
}

std::vector<std::vector<uint8_t>> chunk(std::span<const uint8_t> message, size_t chunk_size,
                                        bool show_protocol) {
  std::vector<std::vector<uint8_t>> out;
  // A size of zero would leave `pos` standing still and the loop without an end.
  if (chunk_size == 0) chunk_size = DEFAULT_CHUNK_SIZE;
  size_t pos = 0;
  // The test comes last so that an empty message still yields one PDU: a bare header with both
  // flags.
  do {
    size_t n = std::min(chunk_size, message.size() - pos);
    uint32_t flags = show_protocol ? CHANNEL_FLAG_SHOW_PROTOCOL : 0;
    if (pos == 0) flags |= CHANNEL_FLAG_FIRST;
    if (pos + n == message.size()) flags |= CHANNEL_FLAG_LAST;
    wire::Writer w;
    w.u32(uint32_t(message.size()));
    w.u32(flags);
    w.bytes(message.subspan(pos, n));
    out.push_back(w.take());
    pos += n;
  } while (pos < message.size());
  return out;
}

Result<std::optional<std::vector<uint8_t>>> Dechunker::push(std::span<const uint8_t> pdu) {
  wire::Reader r(pdu, "channel PDU");
  TH_TRY(uint32_t length, r.u32());
  TH_TRY(uint32_t flags, r.u32());
  auto data = r.rest();
  if (flags & CHANNEL_FLAG_FIRST) {
    const bool over = length > limit_;
    if (over && head_ == 0)
      return fail(pdu_error(fmt::format("channel message of {} bytes is too large", length)));
    message_.clear();
    message_.reserve(over ? head_ : length);
    expected_ = length;
    received_ = 0;
    cut_ = over;
    open_ = true;
  } else if (!open_) {
    return fail(pdu_error("channel chunk without a first chunk"));
  }
  // Checked before anything is stored: with 4000 bytes announced and 3200 received, a chunk of 801
  // fails.
  if (received_ + data.size() > expected_)
    return fail(pdu_error("channel chunks exceed the announced length"));
  received_ += data.size();
  // A cut message keeps only its head; the rest is counted, not stored.
  const size_t keep =
      cut_ ? std::min(data.size(), head_ - std::min(head_, message_.size())) : data.size();
  message_.insert(message_.end(), data.begin(), data.begin() + ptrdiff_t(keep));
  if (!(flags & CHANNEL_FLAG_LAST)) return std::optional<std::vector<uint8_t>>{};
  // Closed before the length check, so after a short message too the next chunk must be a first
  // one.
  open_ = false;
  if (received_ != expected_)
    return fail(pdu_error("channel message shorter than its announced length"));
  return std::optional<std::vector<uint8_t>>{std::move(message_)};
}

}  // namespace tarnhollow::rdp::svc
