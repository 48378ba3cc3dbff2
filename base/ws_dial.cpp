#include "base/ws_dial.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "base/tls_peer.hpp"
#include "base/url.hpp"
#include "base/ws_dial_asio.hpp"

namespace tarnhollow::ws {

namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

Error failure(DialStage stage, std::string text) {
  return Error::of(DialFailure{stage}, std::move(text));
}

// Whether the authority of an absolute URL text carries a port (digits after the host's colon):
// the URL parser drops a port equal to the scheme's default, but a written one counts here.
bool written_port(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view rest = text.substr(start + 2);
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
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The deadline of one opening: when it passes, the socket of the step under way is closed, so
// that step fails at once and reports the time-out.
struct Watchdog {
  bool done = false;
  bool fired = false;
  std::function<void()> abort;

  boost::system::error_code seen(boost::system::error_code ec) const {
    return fired && ec ? boost::system::error_code(beast::error::timeout) : ec;
  }
};

template <class WebSocket>
asio::awaitable<Result<void>> upgrade(WebSocket& ws, const Address& address,
                                      const std::string& origin, Watchdog& dog) {
  dog.abort = [&ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    req.set(http::field::origin, origin);
    req.erase(http::field::user_agent);
  }));
  websocket::response_type res;
  auto [handshake_ec] =
      co_await ws.async_handshake(res, address.authority, address.target, as_tuple(use_awaitable));
  const auto ec = dog.seen(handshake_ec);
  if (ec) {
    Error e = failure(DialStage::Upgrade, ec.message());
    if (res.result_int() != 0 && res.result_int() != 101)
      e = failure(DialStage::Upgrade,
                  fmt::format("HTTP {} {}", res.result_int(), std::string(res.reason())))
              .context(ec.message());
    co_return fail(std::move(e));
  }
  ws.binary(true);
  co_return Result<void>{};
}

// Which trust store OpenSSL's default paths name: the environment can point them elsewhere.
std::string trust_store_key() {
  std::string key;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = std::getenv(name);
    key += value ? "=" + std::string(value) : std::string("-");
    key += '\0';
  }
  return key;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> client_tls_context() {
  // Reading the system's CA bundle costs tens of milliseconds: it is read once per process,
  // and again only when the environment names another trust store.
  static std::mutex lock;
  static std::shared_ptr<ssl::context> cached;
  static std::string cached_key;
  std::string key = trust_store_key();
  std::lock_guard guard(lock);
  if (cached && key == cached_key) return cached;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail(failure(DialStage::TlsContext, ec.message()));
  // Shared by every wss stream from here on, on any thread: nothing changes it after this.
  cached = ctx;
  cached_key = std::move(key);
  return ctx;
}

std::string Address::bare_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool Address::is_loopback_name() const {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Result<Address> parse_address(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  const url::Url& u = *parsed;
  Address a;
  a.scheme = u.scheme();
  a.host = u.host();
  a.port = u.port();
  if (!a.port && u.host_kind() != url::HostKind::None && written_port(text))
    a.port = url::default_port(a.scheme);
  a.has_user_info = !u.username().empty() || !u.password().empty();
  a.authority = a.host;
  if (a.port) a.authority += fmt::format(":{}", *a.port);
  a.target = u.path();
  if (a.target.empty()) a.target = "/";
  if (u.query()) a.target += "?" + *u.query();
  return a;
}

asio::awaitable<Result<Dialed>> dial(Address address, uint16_t port, DialOptions options) {
  if (address.host.empty()) co_return fail(failure(DialStage::NoHost, "proxyAddress sem host"));
  const std::string host = address.bare_host();
  auto ex = co_await asio::this_coro::executor;
  auto dog = std::make_shared<Watchdog>();
  // Ends with the opening, whichever way it ends: a late expiry then touches nothing.
  struct Release {
    Watchdog& dog;
    ~Release() {
      dog.done = true;
      dog.abort = nullptr;
    }
  } release{*dog};
  asio::steady_timer deadline(ex);
  if (options.timeout) {
    deadline.expires_after(*options.timeout);
    deadline.async_wait([dog](boost::system::error_code ec) {
      if (ec || dog->done) return;
      dog->fired = true;
      if (dog->abort) dog->abort();
    });
  }

  // Only wss needs the trust store; it is ready before the TCP connection.
  std::shared_ptr<ssl::context> ctx;
  if (address.scheme == "wss") {
    auto trusted = client_tls_context();
    if (!trusted) co_return fail(std::move(trusted).error());
    ctx = std::move(*trusted);
  }

  std::vector<tcp::endpoint> endpoints;
  if (is_ip_literal(host)) {
    endpoints.emplace_back(asio::ip::make_address(host), port);
  } else {
    // The system resolver blocks; asio runs it on its own resolver thread.
    tcp::resolver resolver(ex);
    dog->abort = [&resolver] { resolver.cancel(); };
    const std::string service = std::to_string(port);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(host, service, as_tuple(use_awaitable));
    dog->abort = nullptr;
    if (auto ec = dog->seen(resolve_ec)) co_return fail(failure(DialStage::Resolve, ec.message()));
    for (const auto& e : results) endpoints.push_back(e.endpoint());
    if (endpoints.empty())
      co_return fail(failure(DialStage::Resolve, "could not resolve to any address"));
  }

  // A plain WebSocket is for a local peer only: a name that resolves anywhere else, even in
  // part, is refused before any byte leaves, as what it carries would travel in the clear.
  if (address.scheme == "ws") {
    for (const auto& ep : endpoints)
      if (!ep.address().is_loopback())
        co_return fail(failure(DialStage::PlainRefused, "plain WebSocket to a remote address"));
  }

  // Tried in the resolver's order; the first that connects wins. The sockets are opened here
  // so that they are close-on-exec: no program started later inherits the connection.
  Tcp stream(ex);
  dog->abort = [&stream] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  };
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    if (dog->fired) {
      last = beast::error::timeout;
      break;
    }
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    boost::system::error_code ec;
    stream.socket().assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cec] = co_await stream.async_connect(ep, as_tuple(use_awaitable));
    last = dog->seen(cec);
    if (!last || dog->fired) break;
    stream.socket().close(ec);
  }
  if (last) co_return fail(failure(DialStage::Connect, last.message()));
  {
    boost::system::error_code ec;
    stream.socket().set_option(tcp::no_delay(true), ec);
    if (ec) co_return fail(failure(DialStage::Connect, ec.message()));
  }

  if (address.scheme == "ws") {
    PlainWebSocket ws(std::move(stream));
    auto r = co_await upgrade(ws, address, options.origin, *dog);
    if (!r) co_return fail(std::move(r).error());
    co_return Dialed{std::move(ws), nullptr};
  }
  if (address.scheme != "wss")
    co_return fail(
        failure(DialStage::Scheme, fmt::format("URL scheme not supported: {}", address.scheme)));

  TlsWebSocket ws(std::move(stream), *ctx);
  dog->abort = [&ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  SSL* native = ws.next_layer().native_handle();
  // Without the expected name the certificate check would pass any trusted certificate:
  // a failure to set it ends the opening.
  if (auto peer = tls::expect_peer(native, host); !peer)
    co_return fail(failure(DialStage::TlsName, "TLS: " + peer.error().message()));
  {
    auto [tls_ec] =
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
    const auto ec = dog->seen(tls_ec);
    if (ec) {
      long verify = SSL_get_verify_result(native);
      Error e = failure(DialStage::TlsHandshake, ec.message());
      if (verify != X509_V_OK && !dog->fired)
        e = failure(DialStage::TlsHandshake, X509_verify_cert_error_string(verify))
                .context(ec.message());
      co_return fail(std::move(e));
    }
  }
  auto r = co_await upgrade(ws, address, options.origin, *dog);
  if (!r) co_return fail(std::move(r).error());
  co_return Dialed{std::move(ws), std::move(ctx)};
}

Result<Dialed> dial_blocking(asio::io_context& io, const Address& address, uint16_t port,
                             const DialOptions& options) {
  // Shared with the opening: one abandoned at the deadline may still complete later.
  auto outcome = std::make_shared<std::optional<Result<Dialed>>>();
  asio::co_spawn(
      io,
      [outcome, address, port, options]() -> asio::awaitable<void> {
        auto opening = dial(address, port, options);
        outcome->emplace(co_await std::move(opening));
      },
      [outcome](std::exception_ptr e) {
        if (e && !*outcome)
          outcome->emplace(fail(failure(DialStage::Connect, "the opening failed")));
      });
  io.restart();
  if (options.timeout) {
    // The opening's own deadline reports the step that ran out of time; this one is a backstop
    // for a resolver that does not return when cancelled.
    const auto deadline =
        std::chrono::steady_clock::now() + *options.timeout + std::chrono::seconds(5);
    while (!*outcome && std::chrono::steady_clock::now() < deadline) {
      if (io.run_one_until(deadline) == 0) io.restart();
    }
  } else {
    while (!*outcome) {
      if (io.run_one() == 0) break;
    }
  }
  if (!*outcome) {
    io.stop();
    return fail(failure(DialStage::Connect, "Operation timed out"));
  }
  io.restart();
  return std::move(**outcome);
}

}  // namespace tarnhollow::ws
