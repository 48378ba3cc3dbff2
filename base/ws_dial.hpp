// The WebSocket address of a gateway, and what a failed opening reports. The dialer itself
// (TLS, TCP, the upgrade) is in base/ws_dial_asio.hpp, which only the code that opens or
// drives a WebSocket includes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnhollow::ws {

// An absolute ws/wss (or other) URL as base/url reads it, with what the opening needs of it.
struct Address {
  std::string scheme;  // lower case
  std::string host;    // serialised: IPv6 literals in brackets; empty when there is none
  // The port as written, even when it is the scheme's default.
  std::optional<uint16_t> port;
  std::string authority;  // host and written port: the Host header
  std::string target;     // path and query, never empty
  bool has_user_info = false;

  // The host without brackets: what is resolved and what the certificate must name.
  std::string bare_host() const;
  // One of the names a plain (unencrypted) WebSocket is accepted for: "localhost",
  // "127.0.0.1" or "[::1]".
  bool is_loopback_name() const;
};

// Fails with the URL parser's text of a value that is not an absolute URL.
Result<Address> parse_address(std::string_view text);

// The step at which an opening failed: each caller words its own texts from it.
enum class DialStage {
  NoHost,        // "proxyAddress sem host"
  TlsContext,    // the trust store could not be set up
  TlsName,       // the expected server name could not be set ("TLS: ...")
  Resolve,       // the resolver's error, or "could not resolve to any address"
  PlainRefused,  // a plain WebSocket to an address that is not loopback
  Connect,       // the last socket error, or the time-out
  Scheme,        // "URL scheme not supported: <scheme>"
  TlsHandshake,  // the handshake error, the verification error as its cause
  Upgrade,       // the WebSocket handshake error, "HTTP <status> <reason>" as its cause
};

// The kind of every failure of an opening; its message is the library's own text (the
// socket's, the TLS library's, the WebSocket's).
struct DialFailure {
  DialStage stage;
};

struct DialOptions {
  std::string origin;  // the Origin header of the upgrade
  // Bounds the TCP connection, the TLS handshake and the upgrade together; none when unset.
  std::optional<std::chrono::milliseconds> timeout;
};

}  // namespace tarnhollow::ws
