// The stack's channel processors as static channels of a connection: "drdynvc" with the
// display control client, and "rdpsnd".
#pragma once

#include <functional>
#include <memory>

#include "rdp/display_control.hpp"
#include "rdp/drdynvc.hpp"
#include "rdp/rdpsnd.hpp"
#include "rdp/svc.hpp"

namespace tarnhollow::session_rdp {

class DrdynvcChannel final : public rdp::svc::StaticChannel {
 public:
  DrdynvcChannel();
  std::string_view name() const override { return "drdynvc"; }
  Result<std::vector<std::vector<uint8_t>>> process(std::span<const uint8_t> message) override;
  rdp::dvc::DrdynvcClient& client() { return client_; }
  const std::shared_ptr<rdp::disp::DisplayControl>& display_control() const { return display_; }

 private:
  rdp::dvc::DrdynvcClient client_;
  std::shared_ptr<rdp::disp::DisplayControl> display_;
  bool warned_dropped_ = false;
};

// Audio output: what the channel asks to play goes to `sink` (none: nothing is played).
class RdpsndChannel final : public rdp::svc::StaticChannel {
 public:
  using Sink = std::function<void(rdp::rdpsnd::Event)>;
  explicit RdpsndChannel(Sink sink = {}) : sink_(std::move(sink)) {}
  std::string_view name() const override { return "rdpsnd"; }
  Result<std::vector<std::vector<uint8_t>>> process(std::span<const uint8_t> message) override;

 private:
  rdp::rdpsnd::RdpsndClient client_;
  Sink sink_;
};

}  // namespace tarnhollow::session_rdp
