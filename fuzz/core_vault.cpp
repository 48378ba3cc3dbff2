// The sealed-login opener meets the store entry's text and the file's content, both of which
// another program may have written. Input: the entry text, a line feed, the file content. A
// second round seals nothing but opens the content with a well-formed key, to reach the
// decryption with any content.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/vault.hpp"

namespace vault = tarnhollow::vault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t lf = all.find('\n');
  std::string_view secret = all.substr(0, lf);
  std::string_view rest = lf == std::string_view::npos ? std::string_view() : all.substr(lf + 1);
  std::span<const uint8_t> content(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  (void)vault::open_sealed_content(secret, content);
  (void)vault::open_sealed_content("aes256gcm:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                                   std::span<const uint8_t>(data, size));
  return 0;
}
