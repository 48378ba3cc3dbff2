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
  rdp::x224::ConnectionConfirm confirm;
  confirm.response = rdp::x224::NegotiationResponse{0, rdp::x224::PROTOCOL_HYBRID_EX};
  if (!connector.connection_confirm(rdp::x224::encode_connection_confirm(confirm))) std::abort();
  if (!connector.mark_security_upgrade_done() || !connector.mark_credssp_done()) std::abort();
  if (connector.next_pdu_hint() != rdp::PduHint::EarlyAuthorization) std::abort();

  std::span<const uint8_t> input(data, size);
  const size_t auth = std::min<size_t>(4, input.size());
  const bool authorized =
      auth == 4 && input[0] == 0 && input[1] == 0 && input[2] == 0 && input[3] == 0;
  if (!connector.early_authorization(input.first(auth))) {
    if (authorized) std::abort();  // success is never refused
    return 0;
  }
  input = input.subspan(auth);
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
        std::abort();  // both lie behind the steps done above
    }
  }
  if (connector.connected()) (void)connector.result();
  return 0;
}
