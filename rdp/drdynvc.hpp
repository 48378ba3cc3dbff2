// The dynamic virtual channel client: the "drdynvc" static channel's PDUs (capabilities,
// create, data first and data with reassembly, close) and the dispatch of whole messages to the
// dynamic channel processors the session registered by name. Compressed data is refused: the
// client announces a capability version without it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp::dvc {

// Largest reassembled message of one dynamic channel.
inline constexpr uint32_t MAX_MESSAGE_SIZE = 16 * 1024 * 1024;
// Largest sum of the messages being reassembled on all channels at once: a server that starts
// more is not buffered for, and the surplus messages are dropped whole.
inline constexpr size_t MAX_REASSEMBLY_TOTAL = 2 * size_t(MAX_MESSAGE_SIZE);
// Most channels open at once.
inline constexpr size_t MAX_OPEN_CHANNELS = 64;
// Largest dynamic channel PDU, header included.
inline constexpr size_t MAX_PDU_SIZE = 1600;
// Creation status for a channel nobody listens to.
inline constexpr uint32_t CREATION_STATUS_NO_LISTENER = 0xC0000001;

// One dynamic channel's processor: whole messages in, whole messages out.
class DvcProcessor {
 public:
  virtual ~DvcProcessor() = default;
  // The server opened the channel; the messages to send first.
  virtual Result<wire::Messages> start(uint32_t channel_id) {
    (void)channel_id;
    return wire::Messages{};
  }
  virtual Result<wire::Messages> process(uint32_t channel_id, std::span<const uint8_t> message) = 0;
  virtual void close(uint32_t channel_id) { (void)channel_id; }
};

class DrdynvcClient {
 public:
  // Registers the processor for channels named `name`; it lives as long as the client.
  void attach(std::string name, std::shared_ptr<DvcProcessor> processor);

  // One reassembled PDU of the "drdynvc" static channel; the PDUs to send back on it.
  Result<wire::Messages> process(std::span<const uint8_t> pdu);

  // `message` for the open channel `channel_id`, cut into Data First and Data PDUs.
  wire::Messages encode_message(uint32_t channel_id, std::span<const uint8_t> message) const;

  // The id of the open channel of that name, if it is open.
  std::optional<uint32_t> channel_id(std::string_view name) const;
  bool ready() const { return version_ != 0; }
  // Messages dropped because reassembling them would pass MAX_REASSEMBLY_TOTAL.
  size_t dropped() const { return dropped_; }
  // Bytes set aside for the messages under reassembly.
  size_t reassembling() const { return reassembling_; }

 private:
  struct Open {
    std::string name;
    std::shared_ptr<DvcProcessor> processor;
    std::vector<uint8_t> partial;  // message being reassembled
    uint32_t expected = 0;         // its announced length; 0 when none is under way
    uint32_t received = 0;         // bytes of it received so far
    bool dropping = false;         // its bytes are counted, not kept
  };
  void end_message(Open& ch);
  Result<wire::Messages> deliver(uint32_t id, Open& ch, std::span<const uint8_t> message);
  Result<wire::Messages> wrap(uint32_t id, Result<wire::Messages> out);
  std::map<std::string, std::shared_ptr<DvcProcessor>, std::less<>> listeners_;
  std::map<uint32_t, Open> open_;
  uint16_t version_ = 0;
  size_t reassembling_ = 0;  // sum of `expected` over the channels not dropping
  size_t dropped_ = 0;
};

}  // namespace tarnhollow::rdp::dvc
