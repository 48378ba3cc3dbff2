// The "drdynvc" static channel: the dynamic channel client carrying the display control
// channel, and the monitor layouts the session sends on it when the window's size changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "rdp/display_control.hpp"
#include "rdp/drdynvc.hpp"
#include "rdp/svc.hpp"

namespace tarnhollow::rdp {

inline constexpr std::string_view DRDYNVC_CHANNEL_NAME = "drdynvc";

class DynamicChannels : public svc::StaticChannel {
 public:
  DynamicChannels();
  std::string_view name() const override { return DRDYNVC_CHANNEL_NAME; }
  Result<std::vector<std::vector<uint8_t>>> process(std::span<const uint8_t> message) override;

  // A one-monitor layout of `width` x `height` at `scale` percent, as messages of this static
  // channel; nothing while the display control channel is not open or has not told its limits.
  std::optional<Result<wire::Messages>> monitor_layout(uint32_t width, uint32_t height,
                                                       uint32_t scale) const;

 private:
  dvc::DrdynvcClient client_;
  std::shared_ptr<disp::DisplayControl> display_;
};

// The dynamic channels among a connection's static channels: their registration index and
// the channel, if it was registered.
struct FoundDynamicChannels {
  size_t index = 0;
  DynamicChannels* channels = nullptr;
};
FoundDynamicChannels find_dynamic_channels(svc::StaticChannelSet& set);

}  // namespace tarnhollow::rdp
