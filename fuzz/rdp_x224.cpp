// The X.224 decoders read what the server sends first: the connection confirm, then every
// data TPDU. They must never crash, a payload lies inside the PDU, and a confirm that reads
// is encoded again to the same confirm.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/x224.hpp"

namespace x224 = tarnhollow::rdp::x224;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto payload = x224::decode_data(in)) {
    if (payload->data() < data || payload->data() + payload->size() > data + size) std::abort();
  }
  if (auto confirm = x224::decode_connection_confirm(in)) {
    if (confirm->response && confirm->failure) std::abort();
    auto again = x224::decode_connection_confirm(x224::encode_connection_confirm(*confirm));
    if (!again || !(*again == *confirm)) std::abort();
    if (confirm->failure) (void)x224::failure_text(confirm->failure->code);
  }
  if (auto request = x224::decode_connection_request(in)) (void)request;
  if (auto info = x224::detect_pdu(in); info && *info) {
    if ((*info)->length == 0) std::abort();
  }
  return 0;
}
