// Reactivation as the session loop runs it: the active stage until the server's Deactivate
// All, then the capability exchange and finalization again (watching for the server ending
// the session instead), the new values adopted, and the active stage again with an image of
// the new desktop size. Any run of server PDUs may end it; none may crash it, and a finished
// reactivation leaves the stage in the server's new share.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "rdp/activation.hpp"
#include "rdp/active.hpp"
#include "rdp/svc.hpp"
#include "rdp/x224.hpp"

namespace rdp = tarnhollow::rdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdp::ConnectionResult c;
  c.io_channel = 1003;
  c.user_channel = 1007;
  c.share_id = 0x103EA;
  c.desktop_width = 32;
  c.desktop_height = 24;
  c.multifragment_max = 1 << 16;
  c.channels = std::make_shared<rdp::svc::StaticChannelSet>();
  rdp::ActiveStage stage(c);
  auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 32, 24);
  std::optional<rdp::ActivationSequence> sequence;

  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    auto info = rdp::x224::detect_pdu(in);
    if (!info || !*info || (*info)->length == 0 || (*info)->length > in.size()) break;
    const auto pdu = in.first((*info)->length);
    in = in.subspan((*info)->length);

    if (!sequence) {
      auto out = stage.process((*info)->kind, pdu, image);
      if (!out) break;
      for (const auto& o : *out)
        if (std::holds_alternative<rdp::output::DeactivateAll>(o)) {
          const auto& now = stage.connection();
          sequence.emplace(now.activation, now.io_channel, now.user_channel);
        }
      continue;
    }

    if (stage.ended_while_reactivating(pdu)) break;
    if (!sequence->step(pdu)) break;
    if (!sequence->finalized()) continue;
    const auto& demand = sequence->demand_active();
    const size_t chunk = demand.vc_chunk_size.value_or(rdp::svc::DEFAULT_CHUNK_SIZE);
    const auto& now = stage.connection();
    if (!stage.reactivate(now.io_channel, now.user_channel, demand.share_id, now.server_pointer,
                          now.software_pointer, chunk))
      break;
    // The stage must now speak in the new share, whatever it held before.
    if (stage.connection().share_id != demand.share_id) std::abort();
    image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, demand.desktop_width,
                                   demand.desktop_height);
    sequence.reset();
  }
  return 0;
}
