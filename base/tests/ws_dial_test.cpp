// The WebSocket dialer against in-process peers on 127.0.0.1: what the upgrade carries, the
// socket it leaves, and the deadline against a peer that never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/ws_dial_asio.hpp"

namespace ws = tarnhollow::ws;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

ws::Address address_of(const std::string& text) {
  auto a = ws::parse_address(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : ws::Address{};
}

ws::DialStage stage_of(const tarnhollow::Error& e) {
  const auto* f = e.kind<ws::DialFailure>();
  EXPECT_TRUE(f) << e.chain();
  return f ? f->stage : ws::DialStage::NoHost;
}

}  // namespace

TEST(WsDial, AddressKeepsAWrittenPortAndNamesItsHost) {
  struct Case {
    const char* text;
    const char* authority;
    const char* target;
    const char* bare_host;
    bool loopback_name;
  };
  const Case cases[] = {
      {"wss://Gw.Example:443/a?b", "gw.example:443", "/a?b", "gw.example", false},
      {"wss://gw.example", "gw.example", "/", "gw.example", false},
      {"ws://[::1]:80/x#f", "[::1]:80", "/x", "::1", true},
      {"ws://localhost:8080", "localhost:8080", "/", "localhost", true},
      {"ws://127.0.0.1./", "127.0.0.1", "/", "127.0.0.1", true},
      {"ws://127.0.0.2/", "127.0.0.2", "/", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = address_of(c.text);
    EXPECT_EQ(a.authority, c.authority);
    EXPECT_EQ(a.target, c.target);
    EXPECT_EQ(a.bare_host(), c.bare_host);
    EXPECT_EQ(a.is_loopback_name(), c.loopback_name);
  }
  EXPECT_TRUE(address_of("wss://u:p@h/").has_user_info);
  EXPECT_EQ(ws::parse_address("no url").error().message(), "relative URL without a base");
}

TEST(WsDial, UpgradeCarriesOriginAndNoUserAgentOnACloseOnExecSocket) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  beast::http::request<beast::http::string_body> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        beast::websocket::stream<beast::tcp_stream> peer(
            co_await acceptor.async_accept(use_awaitable));
        beast::flat_buffer buffer;
        co_await beast::http::async_read(peer.next_layer(), buffer, seen, use_awaitable);
        co_await peer.async_accept(seen, use_awaitable);
        co_await peer.async_read(buffer, use_awaitable);
      },
      asio::detached);
  auto dialed = ws::dial_blocking(io, address_of("ws://localhost:" + std::to_string(port) + "/p?q"),
                                  port, {.origin = "o://x", .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(dialed) << dialed.error().chain();
  auto& socket = std::get<ws::PlainWebSocket>(dialed->socket);
  EXPECT_EQ(seen.target(), "/p?q");
  EXPECT_EQ(seen[beast::http::field::host], "localhost:" + std::to_string(port));
  EXPECT_EQ(seen[beast::http::field::origin], "o://x");
  EXPECT_EQ(seen.count(beast::http::field::user_agent), 0u);
  const int fd = beast::get_lowest_layer(socket).socket().native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(socket.binary());
  EXPECT_FALSE(dialed->tls) << "a plain WebSocket reads no trust store";
}

TEST(WsDial, DeadlineEndsAnOpeningThePeerNeverAnswers) {
  asio::io_context io(1);
  // Listens without accepting: TCP completes, the upgrade and the TLS handshake never do.
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  struct Case {
    const char* scheme;
    ws::DialStage stage;
  };
  for (const auto& c :
       {Case{"ws", ws::DialStage::Upgrade}, Case{"wss", ws::DialStage::TlsHandshake}}) {
    SCOPED_TRACE(c.scheme);
    const auto start = std::chrono::steady_clock::now();
    auto dialed = ws::dial_blocking(
        io, address_of(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port)), port,
        {.origin = "o://x", .timeout = std::chrono::seconds(2)});
    ASSERT_FALSE(dialed);
    EXPECT_EQ(stage_of(dialed.error()), c.stage)
        << dialed.error().chain() << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST(WsDial, RefusalsComeBeforeAnyByteIsSent) {
  asio::io_context io(1);
  struct Case {
    const char* text;
    ws::DialStage stage;
    const char* message;
  };
  const Case cases[] = {
      {"ws://192.0.2.1:9/", ws::DialStage::PlainRefused, "plain WebSocket to a remote address"},
      {"tarnhollow:/x", ws::DialStage::NoHost, "proxyAddress sem host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialed = ws::dial_blocking(io, address_of(c.text), 9, {.origin = "o://x", .timeout = {}});
    ASSERT_FALSE(dialed);
    EXPECT_EQ(stage_of(dialed.error()), c.stage);
    EXPECT_EQ(dialed.error().message(), c.message);
  }
}

namespace {

// A test CA and a certificate for 127.0.0.1 signed by it, made by the openssl tool.
struct TestPki {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("th-wsdial-" + std::to_string(::getpid()));
  bool made = false;
  TestPki() {
    std::filesystem::create_directories(dir);
    const std::string script =
        "set -e; cd '" + dir.string() +
        "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca "
        "-days 1 -keyout ca.key -out ca.pem 2>/dev/null; openssl req -newkey ec -pkeyopt "
        "ec_paramgen_curve:P-256 -nodes -subj /CN=gw -keyout gw.key -out gw.csr 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext; openssl x509 -req -in gw.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -days 1 -extfile ext -out gw.pem 2>/dev/null";
    made = std::system(script.c_str()) == 0;
  }
  ~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string file(const char* name) const { return (dir / name).string(); }
};

// Accepts wss openings one after another on 127.0.0.1 until the io_context stops.
struct WssPeer {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  WssPeer(asio::io_context& io, const TestPki& pki)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls.use_certificate_chain_file(pki.file("gw.pem"));
    tls.use_private_key_file(pki.file("gw.key"), asio::ssl::context::pem);
    asio::co_spawn(io, serve(), asio::detached);
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> answer(tcp::socket socket) {
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> peer(std::move(socket), tls);
    auto [hec] = co_await peer.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                            asio::as_tuple(use_awaitable));
    if (hec) co_return;
    auto [aec] = co_await peer.async_accept(asio::as_tuple(use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    (void)co_await peer.async_read(buffer, asio::as_tuple(use_awaitable));
  }
};

// Sets an environment variable for the scope, then puts the old value back.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(const char* n, const std::string& value) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
    ::setenv(n, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

}  // namespace

// The trust store is read once and shared by every wss opening, until the environment names
// another one; a plain WebSocket has none.
TEST(WsDial, WssOpeningsShareOneTrustStoreUntilItsVariablesChange) {
  TestPki pki;
  ASSERT_TRUE(pki.made);
  asio::io_context io(1);
  WssPeer peer(io, pki);
  const std::string url = "wss://127.0.0.1:" + std::to_string(peer.port()) + "/";
  const ws::DialOptions options{.origin = "o://x", .timeout = std::chrono::seconds(20)};

  std::shared_ptr<asio::ssl::context> first;
  {
    ScopedEnv trust("SSL_CERT_FILE", pki.file("ca.pem"));
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto dialed = ws::dial_blocking(io, address_of(url), peer.port(), options);
      ASSERT_TRUE(dialed) << dialed.error().chain();
      ASSERT_TRUE(std::holds_alternative<ws::TlsWebSocket>(dialed->socket));
      ASSERT_TRUE(dialed->tls);
      if (!first) first = dialed->tls;
      EXPECT_EQ(dialed->tls, first);
    }
  }
  {
    // Another store is read again: without the test CA the peer is not trusted.
    ScopedEnv trust("SSL_CERT_FILE", "/dev/null");
    auto dialed = ws::dial_blocking(io, address_of(url), peer.port(), options);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(stage_of(dialed.error()), ws::DialStage::TlsHandshake) << dialed.error().chain();
    auto now = ws::client_tls_context();
    ASSERT_TRUE(now);
    EXPECT_NE(*now, first);
  }
}
