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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>
#include <memory>

#include "rdp/errors.hpp"
#include "session-rdp/src/startup/logon_context.hpp"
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

// Keeps the TLS context alive as long as the stream that uses it.
template <class WebSocket>
class OwningWsByteStream final : public ByteStream {
 public:
  OwningWsByteStream(std::shared_ptr<void> keep, WebSocket ws)
      : keep_(std::move(keep)), inner_(std::move(ws)) {}
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> b) override { return inner_.read(b); }
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> b) override {
    return inner_.write(b);
  }
  asio::awaitable<Result<void>> flush() override { return inner_.flush(); }
  asio::awaitable<Result<void>> shutdown() override { return inner_.shutdown(); }

 private:
  std::shared_ptr<void> keep_;
  WsByteStream<WebSocket> inner_;
};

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
    if (res.result_int() != 0 && res.result_int() != 101)
      e = Error(fmt::format("HTTP {} {}", res.result_int(), std::string(res.reason())))
              .context(ec.message());
    co_return fail(std::move(e));
  }
  co_return Result<void>{};
}

bool is_ip_literal(const std::string& host) {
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
  for (char c : address)
    if (uint8_t(c) <= 0x20 || uint8_t(c) == 0x7F)
      return fail(url_error("invalid character in the address"));
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return fail(url_error("relative URL without a base"));
  GatewayRequest r;
  for (size_t i = 0; i < colon; ++i) {
    char c = address[i];
    bool ok = std::isalpha(uint8_t(c)) ||
              (i > 0 && (std::isdigit(uint8_t(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail(url_error("invalid scheme"));
    r.scheme.push_back(char(std::tolower(uint8_t(c))));
  }
  std::string_view rest = address.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail(url_error("the address has no authority"));
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return fail(url_error("user information in the address is not supported"));
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(url_error("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(url_error("invalid IPv6 address"));
      port = after.substr(1);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return fail(url_error("invalid IPv6 address"));
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!port.empty()) {  // "host:" keeps the default port
    uint32_t p = 0;
    for (char c : port) {
      if (!std::isdigit(uint8_t(c))) return fail(url_error("invalid port number"));
      p = p * 10 + uint32_t(c - '0');
      if (p > 65535) return fail(url_error("invalid port number"));
    }
    r.port = uint16_t(p);
  }
  r.host = std::string(host);
  r.authority = std::string(authority);
  size_t hash = tail.find('#');
  std::string_view target = tail.substr(0, hash);
  r.target =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return r;
}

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

  // A plain gateway is for a local one only: a name that resolves anywhere else, even in part,
  // is refused before any byte leaves, as its token would travel in the clear.
  if (req.scheme == "ws") {
    for (const auto& ep : endpoints)
      if (!ep.address().is_loopback()) co_return fail(gateway_refused(address));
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
    socket.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(ep, as_tuple(use_awaitable));
    last = cec;
    if (!cec) break;
    socket.close(ec);
  }
  if (last) co_return fail(Error(last.message()));
  beast::tcp_stream stream(std::move(socket));
  {
    boost::system::error_code ec;
    stream.socket().set_option(tcp::no_delay(true), ec);
    if (ec) co_return fail(Error(ec.message()));
  }

  if (req.scheme == "ws") {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    auto r = co_await websocket_handshake(ws, req);
    if (!r) co_return fail(std::move(r).error());
    co_return Framed(std::make_unique<WsByteStream<decltype(ws)>>(std::move(ws)));
  }
  if (req.scheme != "wss")
    co_return fail(Error(fmt::format("URL scheme not supported: {}", req.scheme)));

  using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;
  TlsWs ws(std::move(stream), *ctx);
  SSL* native = ws.next_layer().native_handle();
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, host.c_str());
    SSL_set1_host(native, host.c_str());
  }
  {
    auto [ec] =
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
    if (ec) {
      long verify = SSL_get_verify_result(native);
      Error e(ec.message());
      if (verify != X509_V_OK)
        e = Error(X509_verify_cert_error_string(verify)).context(ec.message());
      co_return fail(std::move(e));
    }
  }
  auto r = co_await websocket_handshake(ws, req);
  if (!r) co_return fail(std::move(r).error());
  co_return Framed(std::make_unique<OwningWsByteStream<TlsWs>>(ctx, std::move(ws)));
}

}  // namespace tarnhollow::session_rdp
