// The catalog's Unicode rules applied to the service's text (names, descriptions, search
// input): any bytes are mapped, trimmed, split and folded without a crash, and the results
// keep their promises: a trim is a slice of the text, split pieces hold no white space at
// their ends, and folding is stable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog-core/unicode.hpp"

namespace u = tarnhollow::catalog::unicode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)u::to_lower(text);
  (void)u::upper_first(text);
  std::string_view trimmed = u::trim(text);
  if (!trimmed.empty() &&
      (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + size))
    std::abort();
  for (std::string_view piece : u::split(text)) {
    if (piece.empty() || u::trim(piece).size() != piece.size()) std::abort();
  }
  std::string folded = u::search_fold(text);
  if (u::search_fold(folded) != folded) std::abort();
  return 0;
}
