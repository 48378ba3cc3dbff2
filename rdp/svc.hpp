// Static virtual channels: the processor interface of one channel, the set of channels a
// connection announces, and the chunking of channel messages into channel PDUs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::svc {

inline constexpr uint32_t CHANNEL_FLAG_FIRST = 0x01;
inline constexpr uint32_t CHANNEL_FLAG_LAST = 0x02;
inline constexpr uint32_t CHANNEL_FLAG_SHOW_PROTOCOL = 0x10;
// The chunk size both sides use unless the capabilities say otherwise.
inline constexpr size_t DEFAULT_CHUNK_SIZE = 1600;
// The largest message reassembled from chunks.
inline constexpr size_t MAX_MESSAGE = size_t{16} << 20;

// The processor of one static channel. Messages are whole (reassembled) channel messages.
class StaticChannel {
 public:
  virtual ~StaticChannel() = default;
  virtual std::string_view name() const = 0;
  virtual uint32_t options() const;
  // Whether every chunk this channel sends carries the show-protocol flag.
  virtual bool show_protocol() const { return false; }
  // One message from the server; returns the messages to send on this channel, in order.
  virtual Result<std::vector<std::vector<uint8_t>>> process(std::span<const uint8_t> message) = 0;
  // The longest message taken whole. A longer one ends the connection, unless the channel
  // keeps its first `oversized_head()` bytes (the rest is read and dropped) and answers it
  // through process_oversized(), `length` being the whole message's length.
  virtual size_t max_message() const { return MAX_MESSAGE; }
  virtual size_t oversized_head() const { return 0; }
  virtual Result<std::vector<std::vector<uint8_t>>> process_oversized(std::span<const uint8_t> head,
                                                                      size_t length);
};

// The channels a connection announces, in registration order.
class StaticChannelSet {
 public:
  static constexpr size_t MAX_CHANNELS = 31;
  enum class Added { Yes, LimitReached, NameTaken };
  Added add(std::unique_ptr<StaticChannel> channel);
  size_t size() const { return channels_.size(); }
  StaticChannel& at(size_t i) { return *channels_[i]; }
  const StaticChannel& at(size_t i) const { return *channels_[i]; }
  std::vector<std::string> names() const;

 private:
  std::vector<std::unique_ptr<StaticChannel>> channels_;
};

// Splits a message into channel PDUs (header and at most `chunk_size` bytes each).
std::vector<std::vector<uint8_t>> chunk(std::span<const uint8_t> message, size_t chunk_size,
                                        bool show_protocol = false);

// Reassembles the chunks of one channel. A message longer than `limit` fails, or, when `head`
// is not zero, is kept only up to its first `head` bytes and marked cut.
class Dechunker {
 public:
  explicit Dechunker(size_t limit = MAX_MESSAGE, size_t head = 0) : limit_(limit), head_(head) {}
  // One channel PDU; a whole (or cut) message once its last chunk has arrived.
  Result<std::optional<std::vector<uint8_t>>> push(std::span<const uint8_t> pdu);
  // Whether the message last returned was cut, and the length its sender announced.
  bool cut() const { return cut_; }
  size_t announced() const { return expected_; }

 private:
  std::vector<uint8_t> message_;
  size_t limit_;
  size_t head_;
  size_t expected_ = 0;
  size_t received_ = 0;
  bool open_ = false;
  bool cut_ = false;
};

}  // namespace tarnhollow::rdp::svc
