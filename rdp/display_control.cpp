/*
 * Turns a window size into a monitor layout PDU within the limits the server announced.
 * DisplayControl::process stores those limits when the capabilities PDU arrives, and closing the
 * channel forgets them. The client-level encode_monitor_layout needs both an open channel and
 * stored limits; it then builds the PDU with the other overload and has the dynamic channel client
 * cut it into channel PDUs.
 */
#include "rdp/display_control.hpp"

#include <fmt/format.h>

#include "rdp/errors.hpp"

namespace tarnhollow::rdp::disp {

namespace {

constexpr uint32_t PDU_TYPE_MONITOR_LAYOUT = 0x00000002;
constexpr uint32_t PDU_TYPE_CAPS = 0x00000005;
constexpr uint32_t MONITOR_PRIMARY = 0x00000001;
// Ten 32-bit fields per monitor; the count must match what encode_monitor_layout writes after its
// 16-byte header.
constexpr uint32_t MONITOR_LAYOUT_SIZE = 40;

Unexpected<Error> bad(std::string text) {
  return fail(pdu_error("monitor layout: " + std::move(text)));
}

}  // namespace

Result<std::vector<uint8_t>> encode_monitor_layout(const Capabilities& caps, uint32_t width,
                                                   uint32_t height, std::optional<uint32_t> scale,
                                                   std::optional<PhysicalSize> physical) {
  if (width < 200 || width > 8192 || width % 2 != 0)
    return bad(fmt::format("width {} is not an even number within 200..8192", width));
  if (height < 200 || height > 8192)
    return bad(fmt::format("height {} is not within 200..8192", height));
  const uint32_t desktop_scale = scale.value_or(100);
  if (desktop_scale < 100 || desktop_scale > 500)
    return bad(fmt::format("scale {} is not within 100..500", desktop_scale));
  if (physical && (physical->width_mm < 10 || physical->width_mm > 10000 ||
                   physical->height_mm < 10 || physical->height_mm > 10000))
    return bad("physical size is not within 10..10000 mm");
  if (caps.max_num_monitors < 1) return bad("the server allows no monitor");
  // With factors 3840 and 2400 and one monitor the limit is 9216000 pixels: 4096 x 2160 (8847360)
  // passes and 4096 x 2400 (9830400) is refused.
  const uint64_t area_limit = uint64_t(caps.max_monitor_area_factor_a) *
                              caps.max_monitor_area_factor_b * caps.max_num_monitors;
  if (uint64_t(width) * height > area_limit) return bad("the area exceeds the server's limit");
  // Rounds down to the nearest permitted step: 139 gives 100, 150 gives 140, and 180 or more gives
  // 180.
  const uint32_t device_scale = desktop_scale < 140 ? 100 : desktop_scale < 180 ? 140 : 180;

  wire::Writer w(16 + MONITOR_LAYOUT_SIZE);
  // Header of four fields: type, total length (56), size of one monitor entry, number of entries.
  w.u32(PDU_TYPE_MONITOR_LAYOUT).u32(16 + MONITOR_LAYOUT_SIZE).u32(MONITOR_LAYOUT_SIZE).u32(1);
  w.u32(MONITOR_PRIMARY).i32(0).i32(0).u32(width).u32(height);
  // Zeros stand for an unknown physical size; both sides are sent or neither.
  w.u32(physical ? physical->width_mm : 0).u32(physical ? physical->height_mm : 0);
  w.u32(0).u32(desktop_scale).u32(device_scale);
  return w.take();
}

Result<wire::Messages> DisplayControl::process(uint32_t, std::span<const uint8_t> message) {
  wire::Reader r(message, "display control PDU");
  TH_TRY(uint32_t type, r.u32());
  TH_TRY(uint32_t length, r.u32());
  if (length != message.size()) return r.error("bad length");
  if (type != PDU_TYPE_CAPS) return r.error("unexpected PDU type");
  Capabilities c;
  TH_TRY(c.max_num_monitors, r.u32());
  TH_TRY(c.max_monitor_area_factor_a, r.u32());
  TH_TRY(c.max_monitor_area_factor_b, r.u32());
  // Stored only once all three fields were read, so a truncated PDU leaves the earlier
  // capabilities in place. A later valid one replaces them.
  caps_ = c;
  return wire::Messages{};
}

std::optional<Result<wire::Messages>> encode_monitor_layout(const dvc::DrdynvcClient& client,
                                                            const DisplayControl& display,
                                                            uint32_t width, uint32_t height,
                                                            std::optional<uint32_t> scale,
                                                            std::optional<PhysicalSize> physical) {
  auto id = client.channel_id(CHANNEL_NAME);
  // Nothing means it is too early to send and the caller may try again later; an error means this
  // layout itself was refused.
  if (!id || !display.capabilities()) return std::nullopt;
  auto pdu = encode_monitor_layout(*display.capabilities(), width, height, scale, physical);
  if (!pdu) return Result<wire::Messages>(fail(std::move(pdu).error()));
  return Result<wire::Messages>(client.encode_message(*id, *pdu));
}

}  // namespace tarnhollow::rdp::disp
