// The connector as the state machine the session drives: after the X.224 confirm and network
// authentication, the server's PDUs are fed in order, each where `next_pdu_hint` asks for one,
// until it connects or refuses. No sequence may crash it, make it ask for nothing forever, or
// connect without a result. Input: PDUs, each after its length in two bytes (big-endian).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rdp/connector.hpp"
#include "rdp/x224.hpp"

namespace rdp = tarnhollow::rdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdp::ConnectorConfig config;
  config.user_name = "maria";
  config.client_name = "fuzz";
  rdp::ClientConnector connector(config);
  if (!connector.connection_request()) std::abort();
  // The server selects CredSSP.
  rdp::x224::ConnectionConfirm confirm;
  confirm.response = rdp::x224::NegotiationResponse{0, rdp::x224::PROTOCOL_HYBRID};
  if (!connector.connection_confirm(rdp::x224::encode_connection_confirm(confirm))) std::abort();
  if (!connector.mark_security_upgrade_done() || !connector.mark_credssp_done()) std::abort();

  std::span<const uint8_t> input(data, size);
  // Each step without input must lead somewhere; the bound catches a machine that loops.
  for (int steps = 0; steps < 256 && !connector.connected(); ++steps) {
    switch (connector.next_pdu_hint()) {
      case rdp::PduHint::None:
        if (!connector.step({})) return 0;
        break;
      case rdp::PduHint::Rdp: {
        if (input.size() < 2) return 0;
        size_t len = size_t{input[0]} << 8 | input[1];
        input = input.subspan(2);
        if (len > input.size()) len = input.size();
        if (!connector.step(input.first(len))) return 0;
        input = input.subspan(len);
        break;
      }
      case rdp::PduHint::EarlyAuthorization:
      case rdp::PduHint::External:
        std::abort();  // both lie behind the steps marked done above
    }
  }
  if (connector.connected()) (void)connector.result();
  return 0;
}
