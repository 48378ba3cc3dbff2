// The connector when the server selects HYBRID_EX: after network authentication the server's
// early user authorization result is due (the input's first four bytes), then its PDUs as for
// any connection, each where `next_pdu_hint` asks for one, past licensing and the capability
// exchange to the connected state. No sequence may crash it, make it ask for nothing forever,
// or connect without a result or after a refused authorization.
// Input: four bytes of the authorization result, then PDUs, each after its length in two bytes
// (big-endian).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/support/connector_driver.hpp"

namespace rdp = tarnhollow::rdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdp::ClientConnector connector(tarnhollow::fuzz::connector_config());
  tarnhollow::fuzz::pass_security(connector, rdp::x224::PROTOCOL_HYBRID_EX);
  if (connector.next_pdu_hint() != rdp::PduHint::EarlyAuthorization) std::abort();

  std::span<const uint8_t> input(data, size);
  const size_t auth = std::min<size_t>(4, input.size());
  const bool authorized =
      auth == 4 && input[0] == 0 && input[1] == 0 && input[2] == 0 && input[3] == 0;
  if (!connector.early_authorization(input.first(auth))) {
    if (authorized) std::abort();  // success is never refused
    return 0;
  }
  tarnhollow::fuzz::feed_pdus(connector, input.subspan(auth));
  return 0;
}
