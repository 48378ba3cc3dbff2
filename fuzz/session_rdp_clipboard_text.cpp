// The local clipboard's parsers of what other programs and the server put there: copied file
// lists (text/uri-list and the file manager's form) and the channel's Unicode text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "session-rdp/clipboard/files.hpp"
#include "session-rdp/clipboard/x11.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = tarnhollow::session_rdp::clipboard;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)c::paths_from_uri_list(text);
  const std::string utf8 = c::utf8_from_unicode_text(std::span<const uint8_t>(data, size));
  (void)c::unicode_text_from_utf8(utf8);
  return 0;
}
