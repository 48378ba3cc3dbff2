/*
 * Ties the display control channel to the drdynvc client: the constructor attaches one shared
 * object to the client, process feeds the client, and monitor_layout reads both when it builds a
 * layout.
 */
#include "rdp/dynamic_channels.hpp"

namespace tarnhollow::rdp {

DynamicChannels::DynamicChannels() : display_(std::make_shared<disp::DisplayControl>()) {
  client_.attach(disp::CHANNEL_NAME, display_);
}

Result<std::vector<std::vector<uint8_t>>> DynamicChannels::process(
    std::span<const uint8_t> message) {
  return client_.process(message);
}

std::optional<Result<wire::Messages>> DynamicChannels::monitor_layout(uint32_t width,
                                                                      uint32_t height,
                                                                      uint32_t scale) const {
  return disp::encode_monitor_layout(client_, *display_, width, height, scale, std::nullopt);
}

FoundDynamicChannels find_dynamic_channels(svc::StaticChannelSet& set) {
  // The first channel with the name wins. A channel of another type under that name yields its
  // index with a null pointer, so callers must test channels, not index.
  for (size_t i = 0; i < set.size(); ++i)
    if (set.at(i).name() == DRDYNVC_CHANNEL_NAME)
      return {i, dynamic_cast<DynamicChannels*>(&set.at(i))};
  return {};
}

}  // namespace tarnhollow::rdp
