// The active stage: a run of server PDUs (slow-path and fast-path, fragmented and bulk
// compressed updates, bitmaps, channel data, the end of the session, also as seen during a
// reactivation) drawn into a small image. Nothing may crash or write outside the image.
#include <cstdint>
#include <memory>
#include <span>

#include "rdp/active.hpp"
#include "rdp/svc.hpp"
#include "rdp/x224.hpp"

namespace rdp = tarnhollow::rdp;

namespace {
// Answers every message with its own bytes, so replies are chunked and framed too.
struct Echo : rdp::svc::StaticChannel {
  std::string_view name() const override { return "echo"; }
  tarnhollow::Result<std::vector<std::vector<uint8_t>>> process(
      std::span<const uint8_t> message) override {
    return std::vector<std::vector<uint8_t>>{{message.begin(), message.end()}};
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdp::ConnectionResult c;
  c.io_channel = 1003;
  c.user_channel = 1007;
  c.share_id = 0x103EA;
  c.desktop_width = 64;
  c.desktop_height = 48;
  c.multifragment_max = 1 << 16;
  c.channels = std::make_shared<rdp::svc::StaticChannelSet>();
  c.channels->add(std::make_unique<Echo>());
  c.channel_ids = {1004};
  rdp::ActiveStage stage(c);
  auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 64, 48);
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    auto info = rdp::x224::detect_pdu(in);
    if (!info || !*info || (*info)->length == 0 || (*info)->length > in.size()) break;
    const auto pdu = in.first((*info)->length);
    // What the loop asks of the stage while a reactivation runs, then the active processing.
    (void)stage.ended_while_reactivating(pdu);
    auto out = stage.process((*info)->kind, pdu, image);
    if (!out) break;
    in = in.subspan((*info)->length);
  }
  return 0;
}
