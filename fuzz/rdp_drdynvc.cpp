// Dynamic channel PDUs from a hostile server, fed as a sequence: the input is split into PDUs
// by a one-byte length before each; the client must never crash and never answer with a PDU
// above the size limit.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "rdp/display_control.hpp"
#include "rdp/drdynvc.hpp"

namespace dvc = tarnhollow::rdp::dvc;
namespace disp = tarnhollow::rdp::disp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dvc::DrdynvcClient client;
  auto display = std::make_shared<disp::DisplayControl>();
  client.attach(disp::CHANNEL_NAME, display);
  client.attach("x", display);
  size_t at = 0;
  while (at < size) {
    size_t n = std::min<size_t>(data[at], size - at - 1);
    auto out = client.process(std::span<const uint8_t>(data + at + 1, n));
    if (out)
      for (const auto& pdu : *out)
        if (pdu.size() > dvc::MAX_PDU_SIZE) std::abort();
    at += 1 + n;
  }
  if (auto layout = disp::encode_monitor_layout(client, *display, 1024, 768, 100, std::nullopt))
    (void)layout;
  return 0;
}
