// Opening of the gateway WebSocket for one connection attempt: the client request from the
// gateway address, TCP with TCP_NODELAY, TLS verified against the system's trust store and
// the address's host, and the WebSocket handshake. The result is the framed byte stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "session-rdp/src/session/framed.hpp"

namespace tarnhollow::session_rdp {

inline constexpr char GATEWAY_ORIGIN[] = "tarnhollow-desktop://app";

struct GatewayRequest {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 literals in brackets
  std::optional<uint16_t> port;
  std::string authority;  // host and port as written: the Host header
  std::string target;     // path and query
  // The host without brackets, as resolved and as the TLS server name.
  std::string bare_host() const;
  // The written port, else 443 for both schemes.
  uint16_t effective_port() const { return port.value_or(443); }
};

// Fails with the URL error of a text that is not an absolute URL.
Result<GatewayRequest> parse_gateway_request(std::string_view address);

// Errors: the URL error, "proxyAddress sem host", the TLS library's, "could not resolve to any
// address", the resolver's, the last socket error, the unsupported-scheme error, the TLS
// handshake or verification error, the WebSocket handshake error.
asio::awaitable<Result<Framed>> open_gateway_websocket(std::string address);

}  // namespace tarnhollow::session_rdp
