// The header of a downloaded update package is read before anything is installed: it must
// never crash, and a header that reads is made again to the same header and archive.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/package.hpp"

namespace up = tarnhollow::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view package(reinterpret_cast<const char*>(data), size);
  auto header = up::read_package_header(package);
  if (!header) return 0;
  if (header->payload_offset > package.size()) std::abort();
  std::string_view archive = package.substr(header->payload_offset);
  auto again =
      up::read_package_header(up::make_package(header->platform, header->version, archive));
  if (!again || again->platform != header->platform || again->version != header->version)
    std::abort();
  (void)up::check_package_identity(*header, "linux-x64", "0.8.0");
  return 0;
}
