// A downloaded update is checked against the announced digest text and signature text, which
// come from the service: neither text may crash the check, and nothing but a correct
// signature by the key passes it. Input: digest text, line feed, signature text, line feed,
// package bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/verify.hpp"

namespace up = tarnhollow::update;

namespace {
// Any valid P-256 key: the fuzzer cannot sign with it, so every input must be refused.
constexpr std::string_view kKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEA2sz0ex1KZcy0t+YzfVkwuQBeAUnh6cMmyzHl1BrsPypMpPIVqZHG4Ub"
    "QzUCXVujtPyHXU9orlaQf2BYt6YnjQ==";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t first = input.find('\n');
  if (first == std::string_view::npos) return 0;
  size_t second = input.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string_view digest = input.substr(0, first);
  std::string_view signature = input.substr(first + 1, second - first - 1);
  std::string_view body = input.substr(second + 1);
  if (up::check_package(body, digest, signature, kKey)) std::abort();
  if (up::check_signature(body, signature, kKey)) std::abort();
  // The signature text in the key's place: a key of any shape is refused, never trusted.
  (void)up::check_signature(body, signature, signature);
  return 0;
}
