/*
 * Turns a gateway address into a framed byte stream over WebSocket. The address is first parsed
 * into a request, whose host and port drive name resolution and TCP, and whose authority and
 * target go into the HTTP upgrade. A ws address is upgraded directly on the TCP stream; a wss one
 * first goes through a TLS handshake that checks the certificate and its name. Each step ends the
 * opening with its own error, except that a failed TCP endpoint gives way to the next one.
 */
#include "session-rdp/src/session/gateway.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <memory>

#include "base/tls_peer.hpp"
#include "base/url.hpp"
#include "rdp/errors.hpp"
#include "session-rdp/src/ws_stream.hpp"

namespace tarnhollow::session_rdp {

namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

Error url_error(std::string text) {
  return Error(fmt::format("URL error: {}", text));
}

// Runs on the upgrade request just before it is sent, replacing the origin and dropping the
// library's user agent.
void decorate(websocket::request_type& req) {
  req.set(http::field::origin, GATEWAY_ORIGIN);
  req.erase(http::field::user_agent);
}

template <class WebSocket>
asio::awaitable<Result<void>> websocket_handshake(WebSocket& ws, const GatewayRequest& req) {
  ws.set_option(websocket::stream_base::decorator(decorate));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, req.authority, req.target, as_tuple(use_awaitable));
  if (ec) {
    Error e(ec.message());
    // When the gateway answers with an ordinary status, such as 403, the error carries it along
    // with the library's message. A 101 is an accepted upgrade, so the status would explain
    // nothing.
    if (res.result_int() != 0 && res.result_int() != 101)
      e = Error(fmt::format("HTTP {} {}", res.result_int(), std::string(res.reason())))
              .context(ec.message());
    co_return fail(std::move(e));
  }
  co_return Result<void>{};
}

// Whether the authority of an absolute URL text carries a port (digits after the host's colon).
bool written_port(std::string_view address) {
  size_t start = address.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view rest = address.substr(start + 2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  size_t bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (bracket != std::string_view::npos && colon < bracket) return false;
  return colon + 1 < authority.size();
}

bool is_ip_literal(const std::string& host) {
  // The error code overload reports a host name as an ordinary false instead of throwing.
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::string GatewayRequest::bare_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

Result<GatewayRequest> parse_gateway_request(std::string_view address) {
  auto parsed = url::Url::parse(address);
  if (!parsed) return fail(url_error(parsed.error().message()));
  const url::Url& u = *parsed;
  if (!u.username().empty() || !u.password().empty())
    return fail(url_error("user information in the address is not supported"));
  GatewayRequest r;
  r.scheme = u.scheme();
  r.host = u.host();
  r.port = u.port();
  // The parser drops a port equal to the scheme's default, but a written port always counts
  // here (without one the gateway is on 443 for ws too).
  if (!r.port && u.host_kind() != url::HostKind::None && written_port(address))
    r.port = url::default_port(r.scheme);
  r.authority = r.host;
  if (r.port) r.authority += fmt::format(":{}", *r.port);
  r.target = u.path();
  // An HTTP request line needs a path, so an address without one asks for "/".
  if (r.target.empty()) r.target = "/";
  if (u.query()) r.target += "?" + *u.query();
  return r;
}

// The address is taken by value because the coroutine may still be suspended after the caller's
// string is gone.
asio::awaitable<Result<Framed>> open_gateway_websocket(std::string address) {
  auto parsed = parse_gateway_request(address);
  if (!parsed) co_return fail(std::move(parsed).error());
  GatewayRequest req = std::move(*parsed);
  if (req.host.empty()) co_return fail(Error("proxyAddress sem host"));
  const std::string host = req.bare_host();
  const uint16_t port = req.effective_port();

  // TLS settings are built for every opening, before the TCP connection.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  {
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) co_return fail(Error(ec.message()));
  }

  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  // An IP literal needs no lookup and yields exactly one endpoint.
  if (is_ip_literal(host)) {
    endpoints.emplace_back(asio::ip::make_address(host), port);
  } else {
    // The system resolver blocks; asio runs it on its own resolver thread.
    tcp::resolver resolver(ex);
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), as_tuple(use_awaitable));
    if (ec) co_return fail(Error(ec.message()));
    for (const auto& e : results) endpoints.push_back(e.endpoint());
    if (endpoints.empty())
      co_return fail(
          rdp::io_error(rdp::IoErrorKind::InvalidInput, "could not resolve to any address"));
  }

  // Tried in the resolver's order; the first that connects wins. The sockets are opened here
  // so that they are close-on-exec.
  tcp::socket socket(ex);
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    boost::system::error_code ec;
    // The socket owns the descriptor only once this succeeds; until then it has to be closed by
    // hand.
    socket.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(ep, as_tuple(use_awaitable));
    // A successful connection stores an empty error here, which is what the check after the loop
    // relies on.
    last = cec;
    if (!cec) break;
    // The socket must be closed before the next round, since assigning a descriptor to an open one
    // fails.
    socket.close(ec);
  }
  if (last) co_return fail(Error(last.message()));
  GatewayTcp stream(std::move(socket));
  {
    boost::system::error_code ec;
    // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
    stream.socket().set_option(tcp::no_delay(true), ec);
    if (ec) co_return fail(Error(ec.message()));
  }

  if (req.scheme == "ws") {
    websocket::stream<GatewayTcp> ws(std::move(stream));
    auto r = co_await websocket_handshake(ws, req);
    if (!r) co_return fail(std::move(r).error());
    co_return Framed(std::make_unique<WsByteStream<decltype(ws)>>(std::move(ws)));
  }
  if (req.scheme != "wss")
    co_return fail(Error(fmt::format("URL scheme not supported: {}", req.scheme)));

  using TlsWs = websocket::stream<ssl::stream<GatewayTcp>>;
  TlsWs ws(std::move(stream), *ctx);
  SSL* native = ws.next_layer().native_handle();
  // Without the expected name the certificate check would pass any trusted certificate:
  // a failure to set it ends the opening.
  if (auto peer = tls::expect_peer(native, host); !peer)
    co_return fail(Error("TLS: " + peer.error().message()));
  {
    auto [ec] =
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
    if (ec) {
      // The handshake error alone says little about a rejected certificate; the verification
      // result adds the reason, such as an expired one. Failures unrelated to the certificate keep
      // the plain message.
      long verify = SSL_get_verify_result(native);
      Error e(ec.message());
      if (verify != X509_V_OK)
        e = Error(X509_verify_cert_error_string(verify)).context(ec.message());
      co_return fail(std::move(e));
    }
  }
  // The upgrade starts only after TLS has succeeded, so the request never travels in clear text
  // for wss.
  auto r = co_await websocket_handshake(ws, req);
  if (!r) co_return fail(std::move(r).error());
  co_return Framed(std::make_unique<WsByteStream<TlsWs>>(std::move(ws), ctx));
}

}  // namespace tarnhollow::session_rdp
