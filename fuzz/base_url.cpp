// Parses arbitrary bytes as a URL; a value that parses must serialise to a text that parses
// again to the same serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = tarnhollow::url::Url::parse(input);
  if (!first) return 0;
  const std::string href = first->href();
  auto again = tarnhollow::url::Url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)tarnhollow::url::is_loopback(*first);
  return 0;
}
