// What the connector's fuzz targets share: a connector past the X.224 exchange and the security
// steps its caller runs, and the session's loop that feeds it the server's PDUs, each where
// `next_pdu_hint` asks for one. Input: PDUs, each after its length in two bytes (big-endian).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/connector.hpp"
#include "rdp/x224.hpp"

namespace tarnhollow::fuzz {

inline rdp::ConnectorConfig connector_config() {
  rdp::ConnectorConfig config;
  config.user_name = "maria";
  config.client_name = "fuzz";
  return config;
}

// Writes the request, takes a confirm in which the server selects `protocol`, and marks the
// upgrade and CredSSP done.
inline void pass_security(rdp::ClientConnector& connector, uint32_t protocol) {
  if (!connector.connection_request()) std::abort();
  rdp::x224::ConnectionConfirm confirm;
  confirm.response = rdp::x224::NegotiationResponse{0, protocol};
  if (!connector.connection_confirm(rdp::x224::encode_connection_confirm(confirm))) std::abort();
  if (!connector.mark_security_upgrade_done() || !connector.mark_credssp_done()) std::abort();
}

// Feeds the PDUs of `input` until the connector connects, refuses or the input ends. Each step
// without input must lead somewhere; the bound catches a machine that loops.
inline void feed_pdus(rdp::ClientConnector& connector, std::span<const uint8_t> input) {
  for (int steps = 0; steps < 256 && !connector.connected(); ++steps) {
    switch (connector.next_pdu_hint()) {
      case rdp::PduHint::None:
        if (!connector.step({})) return;
        break;
      case rdp::PduHint::Rdp: {
        if (input.size() < 2) return;
        size_t len = size_t{input[0]} << 8 | input[1];
        input = input.subspan(2);
        if (len > input.size()) len = input.size();
        if (!connector.step(input.first(len))) return;
        input = input.subspan(len);
        break;
      }
      case rdp::PduHint::EarlyAuthorization:
      case rdp::PduHint::External:
        std::abort();  // both lie behind the steps passed before
    }
  }
  if (connector.connected()) (void)connector.result();
}

}  // namespace tarnhollow::fuzz
