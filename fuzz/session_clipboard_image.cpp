// Clipboard images from either side: any DIB or PNG converts or is refused, never crashes, and
// what one conversion made the other takes back: a DIB made from a PNG turns into a PNG that
// gives the same DIB again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "session-rdp/clipboard/image.hpp"

namespace c = tarnhollow::session_rdp::clipboard;

namespace {

// A DIB of ours goes to PNG and back unchanged.
void round_trip(const std::vector<uint8_t>& dib) {
  const auto png = c::png_from_dib(dib);
  if (!png) std::abort();
  const auto again = c::dib_from_png(*png);
  if (!again || *again != dib) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  // The first byte says which side the bytes come from.
  if (data[0] & 1) {
    if (const auto dib = c::dib_from_png(in)) round_trip(*dib);
  } else if (const auto png = c::png_from_dib(in)) {
    // What a server's bitmap became is a PNG we read back.
    const auto dib = c::dib_from_png(*png);
    if (!dib) std::abort();
    round_trip(*dib);
  }
  return 0;
}
