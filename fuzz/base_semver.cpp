// Version texts come from the service's announcement. Parsing never crashes, and the two
// orders are total: antisymmetric and reflexive on what parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/semver.hpp"

namespace semver = tarnhollow::semver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find('\n');
  std::string_view a = all.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? a : all.substr(cut + 1);
  auto va = semver::parse(a);
  auto vb = semver::parse(b);
  if (va) {
    if (semver::compare_precedence(*va, *va) != 0 || semver::compare_build(*va, *va) != 0)
      std::abort();
  }
  if (va && vb) {
    auto sign = [](int c) { return (c > 0) - (c < 0); };
    if (sign(semver::compare_precedence(*va, *vb)) != -sign(semver::compare_precedence(*vb, *va)))
      std::abort();
    if (sign(semver::compare_build(*va, *vb)) != -sign(semver::compare_build(*vb, *va)))
      std::abort();
  }
  return 0;
}
