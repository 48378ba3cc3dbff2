/*
 * Feeds each incoming channel message to the protocol client behind it and returns the client's
 * replies, with audio events going to the sink on the way.
 */
#include "session-rdp/session/channels.hpp"

#include <string>

#include "base/log.hpp"

namespace tarnhollow::session_rdp {

DrdynvcChannel::DrdynvcChannel() : display_(std::make_shared<rdp::disp::DisplayControl>()) {
  client_.attach(rdp::disp::CHANNEL_NAME, display_);
}

Result<std::vector<std::vector<uint8_t>>> DrdynvcChannel::process(
    std::span<const uint8_t> message) {
  auto out = client_.process(message);
  // Checked even when process failed; the flag limits the warning to one per channel object.
  if (client_.dropped() > 0 && !warned_dropped_) {
    warned_dropped_ = true;
    log::warn("tarnhollow_session_rdp::session",
              "canais dinâmicos: mensagens demais em montagem, descartadas",
              {{"bytes", std::to_string(client_.reassembling())}});
  }
  return out;
}

Result<std::vector<std::vector<uint8_t>>> RdpsndChannel::process(std::span<const uint8_t> message) {
  auto out = client_.process(message);
  if (!out) return fail(std::move(out).error());
  // The sink runs before the replies are returned, so a slow one delays them.
  if (sink_)
    for (auto& e : out->events) sink_(std::move(e));
  return std::move(out->messages);
}

}  // namespace tarnhollow::session_rdp
