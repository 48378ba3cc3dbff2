// The X keyboard's rules names come from the display: any layout and variant lists and any
// group map to a layout id without crashing, and an unknown layout gives the default id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "session-rdp/chrome/keyboard_layout.hpp"

namespace k = tarnhollow::session_rdp::chrome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int32_t group = 0;
  std::memcpy(&group, data, 4);
  const std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t cut = rest.find('\n');
  const std::string_view layouts = rest.substr(0, cut);
  const std::string_view variants =
      cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  const uint32_t id = k::keyboard_layout_id(layouts, variants, group);
  if (id == 0) std::abort();
  return 0;
}
