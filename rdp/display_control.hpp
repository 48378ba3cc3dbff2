// The display control dynamic channel: the server's capabilities and the client's monitor
// layout for one monitor, sent when the window's size changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "rdp/drdynvc.hpp"

namespace tarnhollow::rdp::disp {

inline constexpr const char* CHANNEL_NAME = "Microsoft::Windows::RDS::DisplayControl";

struct Capabilities {
  uint32_t max_num_monitors = 0;
  uint32_t max_monitor_area_factor_a = 0;
  uint32_t max_monitor_area_factor_b = 0;
};

struct PhysicalSize {
  uint32_t width_mm = 0;
  uint32_t height_mm = 0;
};

// The monitor layout PDU for one primary monitor at (0, 0). Width must be even and both sides
// within 200..8192; the desktop scale factor within 100..500 percent (100 when none), from
// which the device scale factor (100, 140 or 180) follows; a physical size within 10..10000 mm
// or none. The area must fit the server's capabilities.
Result<std::vector<uint8_t>> encode_monitor_layout(const Capabilities& caps, uint32_t width,
                                                   uint32_t height, std::optional<uint32_t> scale,
                                                   std::optional<PhysicalSize> physical);

class DisplayControl : public dvc::DvcProcessor {
 public:
  Result<wire::Messages> process(uint32_t channel_id, std::span<const uint8_t> message) override;
  void close(uint32_t) override { caps_.reset(); }
  const std::optional<Capabilities>& capabilities() const { return caps_; }

 private:
  std::optional<Capabilities> caps_;
};

// The layout wrapped for the display control channel, ready for the "drdynvc" static channel;
// nothing while that channel is not open or its capabilities have not arrived.
std::optional<Result<wire::Messages>> encode_monitor_layout(const dvc::DrdynvcClient& client,
                                                            const DisplayControl& display,
                                                            uint32_t width, uint32_t height,
                                                            std::optional<uint32_t> scale,
                                                            std::optional<PhysicalSize> physical);

}  // namespace tarnhollow::rdp::disp
