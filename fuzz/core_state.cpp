// state.json is read leniently: any text either fails as JSON or gives a state, and a state
// written back reads to the same state.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state.hpp"

namespace state = tarnhollow::state;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = state::read_state(text);
  if (!read) return 0;
  auto again = state::read_state(state::write_state(*read));
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
