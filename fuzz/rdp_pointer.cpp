// Pointer updates from a hostile server: any bytes decode or fail, never crash, and a decoded
// image always has exactly width × height RGBA pixels within the limits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/pointer.hpp"

namespace ptr = tarnhollow::rdp::pointer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  ptr::PointerProcessor p(8);
  auto check = [](const auto& e) {
    if (e && e->image) {
      const auto& img = *e->image;
      if (img.width > ptr::MAX_POINTER_SIDE || img.height > ptr::MAX_POINTER_SIDE ||
          img.rgba.size() != size_t{img.width} * img.height * 4)
        std::abort();
    }
  };
  // The first byte picks the path; the rest is fed twice so the cache is exercised.
  if (data[0] & 0x80) {
    check(p.slow_path(in));
    check(p.slow_path(in));
  } else {
    check(p.fast_path(data[0] & 0x0F, in));
    check(p.fast_path(ptr::FASTPATH_UPDATETYPE_CACHED, in));
  }
  return 0;
}
