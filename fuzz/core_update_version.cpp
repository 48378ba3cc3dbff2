// The announced version against ours: any two texts compare without crashing, and the two
// answers agree: a version is never older than itself, older is never both ways, and the same
// version is neither older nor newer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/version.hpp"

namespace u = tarnhollow::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\n');
  const std::string_view a = all.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? a : all.substr(cut + 1);
  const bool ab = u::is_older(a, b), ba = u::is_older(b, a), same = u::same_version(a, b);
  if (ab && ba) std::abort();
  if (same && (ab || ba)) std::abort();
  if (same != u::same_version(b, a)) std::abort();
  if (u::is_older(a, a)) std::abort();
  return 0;
}
