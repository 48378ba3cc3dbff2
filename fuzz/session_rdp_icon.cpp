// The access icon comes from the launch request and is drawn by the renderer: any bytes must
// render to a full icon (the built-in one when they do not decode), never crash or hang. The
// drawing runs here in-process, as the renderer runs it for a request.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "render/draw.hpp"

namespace render = tarnhollow::render;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  render::Drawing d = render::draw_identity_icon(std::span<const uint8_t>(data, size), false, 32,
                                                 render::IdentityFormat::Rgba);
  if (d.status != render::ReplyStatus::Done || d.bytes.size() != 32u * 32u * 4u) std::abort();
  return 0;
}
