// The one WebSocket dialer of the program: TLS verified against the system's trust store (or
// SSL_CERT_FILE) and the address's host, TCP with TCP_NODELAY on close-on-exec sockets, and
// the upgrade. Asynchronous at its core; `dial_blocking` runs it on a caller's io_context for
// code that is not asynchronous. Only the code that drives the WebSocket includes this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <limits>
#include <memory>
#include <variant>

#include "base/ws_dial.hpp"

namespace tarnhollow::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Rate policy of the TCP stream that limits nothing and tells when a write has reached the
// socket (a close frame that is out, without waiting for the peer's answer).
class WriteWatch {
 public:
  std::function<void()> on_write;

 private:
  friend class beast::rate_policy_access;
  static constexpr size_t all = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const noexcept { return all; }
  size_t available_write_bytes() const noexcept { return all; }
  void transfer_read_bytes(size_t) noexcept {}
  void transfer_write_bytes(size_t) noexcept {
    if (on_write) on_write();
  }
  void on_timer() {}
};

using Tcp = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, WriteWatch>;
using PlainWebSocket = beast::websocket::stream<Tcp>;
using TlsWebSocket = beast::websocket::stream<asio::ssl::stream<Tcp>>;

// An opened WebSocket, binary, without time-outs of its own. For wss, `tls` is the context the
// stream relies on (shared by the process's wss streams): keep it as long as the stream.
struct Dialed {
  std::variant<PlainWebSocket, TlsWebSocket> socket;
  std::shared_ptr<asio::ssl::context> tls;
};

// The TLS settings of every wss opening: the default trust store (or SSL_CERT_FILE and
// SSL_CERT_DIR), peers verified. Read on first use and kept for the process; read again when
// those variables change. Failures are of kind DialFailure (TlsContext).
Result<std::shared_ptr<asio::ssl::context>> client_tls_context();

// Opens `address` on `port`: a plain WebSocket only when every address of the host is
// loopback (else a PlainRefused failure, before any byte is sent), wss verified. Failures are
// of kind DialFailure.
asio::awaitable<Result<Dialed>> dial(Address address, uint16_t port, DialOptions options);

// `dial` run on `io` until it completes (or the options' time-out, then a Connect failure).
Result<Dialed> dial_blocking(asio::io_context& io, const Address& address, uint16_t port,
                             const DialOptions& options);

}  // namespace tarnhollow::ws
