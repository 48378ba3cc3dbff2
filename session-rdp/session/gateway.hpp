// Opening of the gateway WebSocket for one connection attempt through the program's dialer
// (base/ws_dial_asio.hpp). The result is the framed byte stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/ws_dial.hpp"
#include "session-rdp/session/framed.hpp"

namespace tarnhollow::session_rdp {

inline constexpr char GATEWAY_ORIGIN[] = "tarnhollow-desktop://app";

// The gateway address as the opening reads it; without a written port the gateway is on 443,
// for ws too.
struct GatewayRequest : ws::Address {
  GatewayRequest(ws::Address a) : ws::Address(std::move(a)) {}
  uint16_t effective_port() const { return port.value_or(443); }
};

// Fails with the URL error of a text that is not an absolute URL.
Result<GatewayRequest> parse_gateway_request(std::string_view address);

// Errors: the URL error, "proxyAddress sem host", the TLS library's, "could not resolve to any
// address", the resolver's, the last socket error, the unsupported-scheme error, the TLS
// handshake or verification error, the WebSocket handshake error.
asio::awaitable<Result<Framed>> open_gateway_websocket(std::string address);

}  // namespace tarnhollow::session_rdp
