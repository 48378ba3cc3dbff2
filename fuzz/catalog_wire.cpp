// The catalog interface's byte readers. The library's strict reader of its argument types
// (Action, Language, the optional link, the parameter map) must never crash, fail only with
// the interface's own texts, and accept only bytes that its writer gives back unchanged. The
// application's lenient reader of what the library sends must never crash either.
// The first input byte picks the type; the rest is the buffer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "catalog-ffi/wire/wire.hpp"

namespace catalog = tarnhollow::catalog;
namespace wire = tarnhollow::catalog::wire;

namespace {

bool known_failure(std::string_view text) {
  static constexpr std::string_view kTexts[] = {
      "not enough bytes remaining in buffer (",
      "unexpected byte for Boolean",
      "unexpected tag byte for Option",
      "invalid UTF-8 in string",
      "negative length or count in buffer (",
      "junk data left in buffer after lifting (count: ",
      "Invalid Action enum value: ",
      "Invalid Theme enum value: ",
      "Invalid View enum value: ",
      "Invalid KeyDialogMode enum value: ",
      "Invalid Language enum value: ",
  };
  for (std::string_view t : kTexts)
    if (text.substr(0, t.size()) == t) return true;
  return false;
}

template <class T>
std::vector<uint8_t> encode(const T& value) {
  auto size = wire::encoded_size(value);
  if (!size) std::abort();
  std::vector<uint8_t> out(*size);
  wire::encode_into(value, out.data());
  return out;
}

// Strict reading: a failure is one of the known texts; a value writes back to the same bytes
// (or, for a map whose later duplicate keys replaced earlier ones, to a form that reads back
// to the same map).
template <class T>
void strict(std::span<const uint8_t> bytes, bool exact) {
  auto value = wire::read_strict<T>(bytes);
  if (!value) {
    if (!known_failure(value.error().message())) {
      std::fprintf(stderr, "unexpected failure text: %s\n", value.error().message().c_str());
      std::abort();
    }
    return;
  }
  auto again = encode(*value);
  if (exact && !std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  auto back = wire::read_strict<T>(again);
  if (!back || !(*back == *value)) std::abort();
}

template <class T>
void lenient(std::span<const uint8_t> bytes) {
  auto value = wire::read_lenient<T>(bytes);
  if (!value) return;
  // What the lenient reader took is written in the exact form, which both readers accept.
  auto again = encode(*value);
  auto back = wire::read_strict<T>(again);
  if (!back || !(*back == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      strict<catalog::Action>(bytes, true);
      break;
    case 1:
      strict<catalog::Language>(bytes, true);
      break;
    case 2:
      strict<wire::OptionalString>(bytes, true);
      break;
    case 3:
      strict<wire::StringMap>(bytes, false);
      break;
    case 4:
      lenient<catalog::Snapshot>(bytes);
      break;
    case 5:
      lenient<catalog::ShellEvent>(bytes);
      break;
    case 6:
      lenient<wire::OptionalString>(bytes);
      break;
  }
  return 0;
}
