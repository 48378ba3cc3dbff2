// Icons from the service: any bytes labelled as SVG are read and drawn into a PNG.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalog-ffi/runtime/icon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnhollow::catalog::Icon icon{std::vector<uint8_t>(data, data + size), "image/svg+xml"};
  (void)tarnhollow::catalog::runtime::rasterize_icon(std::move(icon));
  return 0;
}
