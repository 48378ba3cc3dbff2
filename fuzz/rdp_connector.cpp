// The connector as the state machine the session drives: after the X.224 confirm and network
// authentication, the server's PDUs are fed in order, each where `next_pdu_hint` asks for one,
// until it connects or refuses. No sequence may crash it, make it ask for nothing forever, or
// connect without a result. Input: PDUs, each after its length in two bytes (big-endian).
#include <cstdint>
#include <span>

#include "fuzz/support/connector_driver.hpp"

namespace rdp = tarnhollow::rdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdp::ClientConnector connector(tarnhollow::fuzz::connector_config());
  // The server selects CredSSP.
  tarnhollow::fuzz::pass_security(connector, rdp::x224::PROTOCOL_HYBRID);
  tarnhollow::fuzz::feed_pdus(connector, std::span<const uint8_t>(data, size));
  return 0;
}
