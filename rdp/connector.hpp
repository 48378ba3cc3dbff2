// The client connection state machine of the RDP stack, as far as the security exchange: it
// writes the X.224 connection request, reads the confirm, waits for the security upgrade and
// for the end of network-level authentication.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp {

struct ConnectorConfig {
  // Network-level authentication only: CredSSP, with or without the early authorization result.
  uint32_t requested_protocols = 0x2 | 0x8;
};

class ClientConnector {
 public:
  enum class State {
    ConnectionRequest,   // nothing written yet
    ConnectionConfirm,   // waiting for the server's X.224 answer
    SecurityUpgrade,     // the TLS leg must be set up before going on
    Credssp,             // network-level authentication runs
    EarlyAuthorization,  // (HYBRID_EX) the server's authorization result is due
    AfterSecurity,       // the rest of the connection sequence follows
  };

  explicit ClientConnector(ConnectorConfig config) : config_(config) {}

  State state() const { return state_; }
  uint32_t selected_protocol() const { return selected_protocol_; }

  // Writes the X.224 connection request with its negotiation request.
  Result<std::vector<uint8_t>> connection_request();
  // Takes the server's X.224 connection confirm. A refusal or an answer that selects a
  // protocol the client did not offer fails with a Negotiation connection error.
  Result<void> connection_confirm(std::span<const uint8_t> pdu);
  Result<void> mark_security_upgrade_done();
  Result<void> mark_credssp_done();
  // The four-byte Early User Authorization Result of HYBRID_EX; a refusal fails with an
  // AccessDenied connection error.
  Result<void> early_authorization(std::span<const uint8_t> bytes);

 private:
  ConnectorConfig config_;
  State state_ = State::ConnectionRequest;
  uint32_t selected_protocol_ = 0;
};

}  // namespace tarnhollow::rdp
