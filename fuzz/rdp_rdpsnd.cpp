// Audio channel PDUs from a hostile server, fed as a sequence (a one-byte length before each):
// never a crash, and every wave event refers to an agreed format.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/rdpsnd.hpp"

namespace snd = tarnhollow::rdp::rdpsnd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  snd::RdpsndClient client;
  size_t agreed = 0;
  size_t at = 0;
  while (at < size) {
    size_t n = std::min<size_t>(data[at], size - at - 1);
    auto out = client.process(std::span<const uint8_t>(data + at + 1, n));
    if (out)
      for (const auto& e : out->events) {
        if (auto* f = std::get_if<snd::FormatsAgreed>(&e)) agreed = f->formats.size();
        if (auto* w = std::get_if<snd::Wave>(&e); w && w->format_no >= agreed) std::abort();
      }
    at += 1 + n;
  }
  return 0;
}
