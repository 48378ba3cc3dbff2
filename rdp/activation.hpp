// The capability exchange and the connection finalization: Demand Active answered by Confirm
// Active and the client's finalization PDUs, then the server's Synchronize, Control and Font
// Map. The same sequence runs again after a Deactivate All.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "rdp/mcs.hpp"
#include "rdp/share.hpp"

namespace tarnhollow::rdp {

struct ActivationConfig {
  share::ClientCapabilities caps;
};

// TPKT, X.224 data and MCS Send Data Request around a payload.
std::vector<uint8_t> frame_send_data(uint16_t user_channel, uint16_t channel,
                                     std::span<const uint8_t> payload);

// What a slow-path (TPKT) PDU from the server carries.
struct SlowPath {
  enum Kind { Data, Ultimatum, Other } kind = Other;
  mcs::SendDataIndication data;  // Data
  uint8_t reason = 0;            // Ultimatum
};
Result<SlowPath> decode_slow_path(std::span<const uint8_t> pdu);

class ActivationSequence {
 public:
  ActivationSequence(ActivationConfig config, uint16_t io_channel, uint16_t user_channel)
      : config_(config), io_channel_(io_channel), user_channel_(user_channel) {}

  // Takes one whole PDU from the server; returns the frames to send. PDUs that do not belong
  // to the sequence are skipped.
  Result<std::vector<uint8_t>> step(std::span<const uint8_t> pdu);
  bool finalized() const { return state_ == State::Finalized; }

  // Once Demand Active has arrived.
  uint32_t share_id() const { return demand_.share_id; }
  const share::DemandActive& demand_active() const { return demand_; }
  uint16_t io_channel() const { return io_channel_; }
  uint16_t user_channel() const { return user_channel_; }
  const ActivationConfig& config() const { return config_; }

 private:
  enum class State { DemandActive, Finalization, Finalized };
  ActivationConfig config_;
  uint16_t io_channel_;
  uint16_t user_channel_;
  State state_ = State::DemandActive;
  share::DemandActive demand_;
  std::optional<uint32_t> error_info_;
};

}  // namespace tarnhollow::rdp
