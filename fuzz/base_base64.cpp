// Strict Base64 decoding must never crash, and what decodes must encode back to the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace b64 = tarnhollow::base64;
  if (auto d = b64::decode(text); d && b64::encode(*d) != text) std::abort();
  if (auto d = b64::decode_url(text); d && b64::encode_url(*d) != text) std::abort();
  return 0;
}
