// Clipboard PDUs from a hostile server, fed as a sequence (a two-byte length before each) with
// a clock that advances: never a crash, and what is handed on stays within the limits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/cliprdr.hpp"

namespace cb = tarnhollow::rdp::cliprdr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cb::CliprdrClient client(cb::Settings{cb::CB_STREAM_FILECLIP_ENABLED | cb::CB_CAN_LOCK_CLIPDATA});
  uint64_t now = 0;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    auto out = client.process(std::span<const uint8_t>(data + at + 2, n), now);
    if (out)
      for (const auto& e : out->events)
        if (auto* c = std::get_if<cb::RemoteCopy>(&e); c && c->formats.size() > cb::MAX_FORMATS)
          std::abort();
    if (n == 0) (void)client.request_data(13, now);
    now += 20'000;
    (void)client.sweep(now);
    at += 2 + n;
  }
  return 0;
}
