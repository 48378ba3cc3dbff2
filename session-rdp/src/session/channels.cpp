/*
 * Hands channel messages to the protocol clients and returns the replies they produce.
 */
#include "session-rdp/src/session/channels.hpp"

namespace tarnhollow::session_rdp {

DrdynvcChannel::DrdynvcChannel() : display_(std::make_shared<rdp::disp::DisplayControl>()) {
  client_.attach(rdp::disp::CHANNEL_NAME, display_);
}

Result<std::vector<std::vector<uint8_t>>> DrdynvcChannel::process(
    std::span<const uint8_t> message) {
  return client_.process(message);
}

Result<std::vector<std::vector<uint8_t>>> RdpsndChannel::process(std::span<const uint8_t> message) {
  auto out = client_.process(message);
  if (!out) return fail(std::move(out).error());
  // Events are delivered in order before the replies are returned; without a sink they are
  // dropped.
  if (sink_)
    for (auto& e : out->events) sink_(std::move(e));
  return std::move(out->messages);
}

}  // namespace tarnhollow::session_rdp
