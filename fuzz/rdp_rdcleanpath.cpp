// RDCleanPath decoding must never crash, and what decodes must encode back to a PDU that
// decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/rdcleanpath.hpp"

namespace rcp = tarnhollow::rdp::rdcleanpath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)rcp::detect_length(in);
  auto pdu = rcp::decode(in);
  if (!pdu) return 0;
  auto again = rcp::decode(rcp::encode(*pdu));
  if (!again || !(*again == *pdu)) std::abort();
  auto form = rcp::classify(std::move(*pdu));
  if (form) {
    if (auto* e = std::get_if<rcp::ErrorInfo>(&*form)) (void)rcp::describe(*e);
  }
  return 0;
}
