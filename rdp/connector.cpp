#include "rdp/connector.hpp"

#include <fmt/format.h>

#include "rdp/errors.hpp"
#include "rdp/x224.hpp"

namespace tarnhollow::rdp {

namespace {
Error state_error(const char* what) {
  return connection_error(ConnectionError{ConnectionErrorKind::General},
                          fmt::format("connector is not ready to {}", what));
}
Error negotiation(std::string text) {
  return connection_error(ConnectionError{ConnectionErrorKind::Negotiation}, std::move(text));
}
}  // namespace

Result<std::vector<uint8_t>> ClientConnector::connection_request() {
  if (state_ != State::ConnectionRequest) return fail(state_error("write the connection request"));
  x224::ConnectionRequest r;
  r.negotiation = x224::NegotiationRequest{0, config_.requested_protocols};
  state_ = State::ConnectionConfirm;
  return x224::encode_connection_request(r);
}

Result<void> ClientConnector::connection_confirm(std::span<const uint8_t> pdu) {
  if (state_ != State::ConnectionConfirm) return fail(state_error("read the connection confirm"));
  auto c = x224::decode_connection_confirm(pdu);
  if (!c)
    return fail(connection_error(ConnectionError{ConnectionErrorKind::Negotiation},
                                 "X.224 connection confirm malformed", c.error()));
  if (c->failure)
    return fail(negotiation(fmt::format("the server refused the negotiation: {} (code {})",
                                        x224::failure_text(c->failure->code), c->failure->code)));
  if (!c->response)
    return fail(negotiation("the server answered without negotiation (standard RDP security)"));
  uint32_t p = c->response->selected_protocol;
  bool offered = (p != 0) && (p & config_.requested_protocols) == p &&
                 (p == x224::PROTOCOL_HYBRID || p == x224::PROTOCOL_HYBRID_EX);
  if (!offered)
    return fail(negotiation(
        fmt::format("the server selected protocol 0x{:08X}, which was not offered", p)));
  selected_protocol_ = p;
  state_ = State::SecurityUpgrade;
  return {};
}

Result<void> ClientConnector::mark_security_upgrade_done() {
  if (state_ != State::SecurityUpgrade) return fail(state_error("take the security upgrade"));
  state_ = State::Credssp;
  return {};
}

Result<void> ClientConnector::mark_credssp_done() {
  if (state_ != State::Credssp) return fail(state_error("finish CredSSP"));
  state_ = selected_protocol_ == x224::PROTOCOL_HYBRID_EX ? State::EarlyAuthorization
                                                          : State::AfterSecurity;
  return {};
}

Result<void> ClientConnector::early_authorization(std::span<const uint8_t> bytes) {
  if (state_ != State::EarlyAuthorization)
    return fail(state_error("read the authorization result"));
  if (bytes.size() != 4)
    return fail(connection_error(ConnectionError{ConnectionErrorKind::General},
                                 "early user authorization result malformed"));
  uint32_t v = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
               uint32_t(bytes[3]) << 24;
  if (v != 0)
    return fail(
        connection_error(ConnectionError{ConnectionErrorKind::AccessDenied}, "access denied"));
  state_ = State::AfterSecurity;
  return {};
}

}  // namespace tarnhollow::rdp
