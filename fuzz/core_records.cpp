// The readers of the service's and the identity provider's replies and of our own record files,
// with their real field tables, must never crash; a reply read whole or as a stream (in any
// chunking) gives the same record or the same message, and a record file that reads writes
// back to text that reads to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/api_records.hpp"
#include "core/records.hpp"

namespace th = tarnhollow;

namespace {

template <class Record>
void slice_and_stream_agree(std::string_view text, size_t chunk) {
  auto whole = Record::deserialize_slice(text);
  th::json::TextSource source(text, chunk);
  auto streamed = Record::deserialize_stream(source);
  if (bool(whole) != bool(streamed)) std::abort();
  if (whole && !(*whole == *streamed)) std::abort();
  if (!whole && whole.error().chain() != streamed.error().chain()) std::abort();
}

// Which reader an input goes to: the count of white space bytes at its end, which JSON allows
// and the fuzzer can change without touching the document. One reader per input keeps the runs
// fast (every refused document is a thrown error in each reader it meets).
size_t route(std::string_view text, size_t readers) {
  size_t n = 0;
  while (n < text.size() &&
         std::string_view(" \t\r\n").find(text[text.size() - 1 - n]) != std::string_view::npos)
    ++n;
  return n % readers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t chunk = size == 0 ? 1 : 1 + data[size / 2] % 11;

  switch (route(text, 9)) {
    case 0:
      slice_and_stream_agree<th::identity::Tokens>(text, chunk);
      break;
    case 1:
      slice_and_stream_agree<th::identity::OAuthError>(text, chunk);
      break;
    case 2:
      slice_and_stream_agree<th::update::VersionInfo>(text, chunk);
      break;
    case 3:
      slice_and_stream_agree<th::api::Ctx>(text, chunk);
      break;
    case 4:
      slice_and_stream_agree<th::api::Catalog>(text, chunk);
      break;
    case 5:
      slice_and_stream_agree<th::api::credential::Items>(text, chunk);
      break;
    case 6:
      if (auto stored = th::identity::Stored::deserialize_slice(text)) {
        auto again = th::identity::Stored::deserialize_slice(stored->serialize().view());
        if (!again || !(*again == *stored)) std::abort();
      }
      break;
    case 7:
      if (auto cache = th::update::Cache::deserialize_slice(text)) {
        auto again = th::update::Cache::deserialize_slice(cache->serialize());
        if (!again || !(*again == *cache)) std::abort();
      }
      break;
    case 8:
      if (auto pending = th::update::Pending::deserialize_slice(text)) {
        // A path that is not UTF-8 cannot be written back; that is reported, not a crash.
        if (auto written = pending->serialize()) {
          auto again = th::update::Pending::deserialize_slice(*written);
          if (!again || !(*again == *pending)) std::abort();
        }
      }
      break;
  }
  return 0;
}
