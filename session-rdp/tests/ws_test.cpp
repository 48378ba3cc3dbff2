// The byte stream over a real WebSocket: an in-process server on 127.0.0.1 sends and checks
// messages while the client side goes through the gateway opening.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <string>

#include "rdp/errors.hpp"
#include "session-rdp/session/gateway.hpp"

namespace sr = tarnhollow::session_rdp;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using ServerWs = websocket::stream<beast::tcp_stream>;

namespace {

// What the server saw in the upgrade request. The strings are copies, because the parsed request
// lives in the server coroutine and is gone when run_pair returns.
struct SeenRequest {
  std::string target, host, origin;
  bool authorization = false;
};

// Accepts one WebSocket and runs `script` on it; the client side runs `client` with the framed
// transport of the gateway opening.
void run_pair(const std::string& address_template,
              std::function<asio::awaitable<void>(ServerWs&)> script,
              std::function<asio::awaitable<void>(sr::Framed&)> client, SeenRequest* seen = nullptr,
              const char* bind = "127.0.0.1") {
  // Both ends run as coroutines on this one context and on the thread that calls run_for, so the
  // flags and everything captured by reference need no lock.
  asio::io_context io(1);
  // Port 0 lets the system pick a free port, read back on the next line. The acceptor already
  // listens here, so a client that connects before async_accept runs waits in the backlog.
  tcp::acceptor acceptor(io, {asio::ip::make_address(bind), 0});
  auto port = acceptor.local_endpoint().port();
  bool server_done = false, client_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acceptor.async_accept(use_awaitable);
        ServerWs ws(std::move(sock));
        beast::flat_buffer buf;
        beast::http::request<beast::http::string_body> req;
        // The upgrade request is read as plain HTTP below the WebSocket layer, which gives access
        // to its headers before the handshake is answered.
        co_await beast::http::async_read(ws.next_layer(), buf, req, use_awaitable);
        if (seen) {
          seen->target = std::string(req.target());
          seen->host = std::string(req[beast::http::field::host]);
          seen->origin = std::string(req[beast::http::field::origin]);
          seen->authorization = req.count(beast::http::field::authorization) > 0;
        }
        // The request was already taken off the socket, so it must be passed in; the overload
        // without it would wait for a second one.
        co_await ws.async_accept(req, use_awaitable);
        co_await script(ws);
        server_done = true;
      },
      [](std::exception_ptr e) {
        // An exception from either coroutine leaves through run_for and fails the test at once,
        // instead of being dropped.
        if (e) std::rethrow_exception(e);
      });
  std::string address = address_template;
  address.replace(address.find("PORT"), 4, std::to_string(port));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto t = co_await sr::open_gateway_websocket(address);
        EXPECT_TRUE(t) << t.error().chain();
        // A failed opening skips the client but still sets client_done, so the failure reported is
        // the error chain above.
        if (t) co_await client(*t);
        client_done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Returns as soon as both coroutines are finished. The 20 seconds only bound a hang, which then
  // shows as a flag still false.
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(server_done);
  EXPECT_TRUE(client_done);
}

// Sends n bytes of one value as a single message. The vector stays in the coroutine frame until
// the write completes, as asio::buffer does not own it. Binary mode is set on each call because a
// script may have switched the stream to text.
asio::awaitable<void> send_binary(ServerWs& ws, size_t n, uint8_t fill) {
  std::vector<uint8_t> data(n, fill);
  ws.binary(true);
  co_await ws.async_write(asio::buffer(data), use_awaitable);
}

// Does exactly one read, which may give fewer than cap bytes. An error becomes size_t(-1), so that
// it can't be taken for 0, the end of the stream.
asio::awaitable<size_t> read_some(sr::Framed& t, size_t cap) {
  std::vector<uint8_t> buf(cap);
  auto n = co_await t.stream().read(buf);
  EXPECT_TRUE(n);
  co_return n ? *n : size_t(-1);
}

}  // namespace

TEST(WsByteStream, LargeMessageIsReadInPiecesAndNeverMixedWithTheNext) {
  run_pair(
      "ws://127.0.0.1:PORT/",
      [](ServerWs& ws) -> asio::awaitable<void> {
        co_await send_binary(ws, 65536, 1);
        co_await send_binary(ws, 10, 2);
        co_await send_binary(ws, 10, 3);
        co_await ws.async_close(websocket::close_code::normal, use_awaitable);
      },
      [](sr::Framed& t) -> asio::awaitable<void> {
        // 65536 is 4 times 16384, so these reads use up the first message exactly and the next one
        // starts on a message boundary.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await read_some(t, 16384), 16384u);
        // There is room for 100 bytes and the server sends 20 more, but a read stops at the end of
        // its message: 10, then 10.
        EXPECT_EQ(co_await read_some(t, 100), 10u);
        EXPECT_EQ(co_await read_some(t, 100), 10u);
        EXPECT_EQ(co_await read_some(t, 100), 0u);  // close: end of stream
      });
}

TEST(WsByteStream, TextPingAndEmptyMessagesAreTransparent) {
  run_pair(
      "ws://127.0.0.1:PORT/",
      [](ServerWs& ws) -> asio::awaitable<void> {
        co_await send_binary(ws, 3, 'a');
        co_await ws.async_ping({}, use_awaitable);
        // An empty message must not surface as a read of 0 bytes: the client loop would take it
        // for the end and stop at "aaa".
        co_await send_binary(ws, 0, 0);
        ws.text(true);
        std::string text = "xyz";
        co_await ws.async_write(asio::buffer(text), use_awaitable);
        co_await ws.async_ping({}, use_awaitable);
        co_await send_binary(ws, 2, 'b');
        co_await ws.async_close(websocket::close_code::normal, use_awaitable);
      },
      [](sr::Framed& t) -> asio::awaitable<void> {
        std::string got;
        for (;;) {
          std::vector<uint8_t> buf(100);
          auto n = co_await t.stream().read(buf);
          EXPECT_TRUE(n);
          // Leaves on an error as well as on the end; without the first test *n would be read from
          // a failed result.
          if (!n || *n == 0) break;
          got.append(buf.begin(), buf.begin() + long(*n));
        }
        EXPECT_EQ(got, "aaaxyzbb");
      });
}

TEST(WsByteStream, EveryWriteIsOneBinaryMessage) {
  std::vector<size_t> sizes;
  run_pair(
      "ws://127.0.0.1:PORT/",
      [&](ServerWs& ws) -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
          beast::flat_buffer b;
          co_await ws.async_read(b, use_awaitable);
          EXPECT_TRUE(ws.got_binary());
          sizes.push_back(b.size());
        }
      },
      [](sr::Framed& t) -> asio::awaitable<void> {
        std::vector<uint8_t> small(10, 1), big(3000, 2);
        EXPECT_TRUE(co_await t.write_all(small));
        auto n = co_await t.stream().write(big);
        EXPECT_TRUE(n && *n == 3000);
        // An empty write still goes out as a message of its own, the 0 in third place in sizes.
        auto zero = co_await t.stream().write({});
        EXPECT_TRUE(zero && *zero == 0);
        std::vector<uint8_t> a(5, 3), b(7, 4);
        // The leading empty slice is passed over and only the first slice with data is sent: 5
        // bytes, not 12. A caller has to offer the rest again, going by the returned count.
        std::span<const uint8_t> slices[] = {{}, a, b};
        auto v = co_await t.stream().write_vectored(slices);
        EXPECT_TRUE(v && *v == 5);
        EXPECT_TRUE(co_await t.flush());
      });
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 3000, 0, 5}));
}

TEST(GatewayOpening, RequestCarriesTargetOriginAndNoCredential) {
  SeenRequest seen;
  run_pair(
      "ws://127.0.0.1:PORT/rdp?x=1#frag",
      [](ServerWs& ws) -> asio::awaitable<void> {
        // Closes without sending data, so the client's read meets the end of the stream.
        co_await ws.async_close(websocket::close_code::normal, use_awaitable);
      },
      [](sr::Framed& t) -> asio::awaitable<void> {
        // The hint asks for 4 bytes whatever has arrived. None ever do, so here the end of the
        // stream is an error and not a count of 0.
        auto r = co_await t.read_by_hint([](std::span<const uint8_t>) {
          return tarnhollow::Result<std::optional<size_t>>(std::optional<size_t>{4});
        });
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().message(), "not enough bytes");
          EXPECT_EQ(r.error().kind<tarnhollow::rdp::IoError>()->kind,
                    tarnhollow::rdp::IoErrorKind::UnexpectedEof);
        }
      },
      &seen);
  // The query is sent and the fragment stays behind: "#frag" is not part of the target.
  EXPECT_EQ(seen.target, "/rdp?x=1");
  EXPECT_EQ(seen.origin, "tarnhollow-desktop://app");
  // The port differs on each run, so just the 10 characters up to and including the colon are
  // compared.
  EXPECT_EQ(seen.host.substr(0, 10), "127.0.0.1:");
  EXPECT_FALSE(seen.authorization);
}

TEST(GatewayOpening, Ipv6LiteralAndLocalhost) {
  // The error_code overloads turn a machine without IPv6 into a skip; the throwing ones would fail
  // the test.
  boost::system::error_code ec;
  asio::io_context probe;
  tcp::acceptor v6(probe);
  v6.open(tcp::v6(), ec);
  if (!ec) v6.bind({asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  v6.close();
  auto close_script = [](ServerWs& ws) -> asio::awaitable<void> {
    co_await ws.async_close(websocket::close_code::normal, use_awaitable);
  };
  auto client = [](sr::Framed& t) -> asio::awaitable<void> {
    EXPECT_EQ(co_await read_some(t, 10), 0u);
  };
  run_pair("ws://[::1]:PORT/", close_script, client, nullptr, "::1");
  // localhost may resolve to ::1 first; the server listens on IPv4 only, so the second address
  // is the one that connects.
  run_pair("ws://localhost:PORT/", close_script, client, nullptr, "127.0.0.1");
}

TEST(GatewayOpening, Failures) {
  asio::io_context io(1);
  // Takes a free port and gives it up again, which yields a port where a connection is refused.
  tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = closed.local_endpoint().port();
  closed.close();
  // Listens without accepting: the TCP connection still completes.
  tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto open_port = open.local_endpoint().port();
  // An empty message means that the opening must fail but its text is not compared, as it depends
  // on the system.
  struct Case {
    std::string address;
    std::string message;
  };
  const Case cases[] = {
      {"not a url", "URL error: relative URL without a base"},
      {"tarnhollow:/path", "proxyAddress sem host"},
      {"ws://127.0.0.1:99999/", "URL error: invalid port number"},
      {"ws://host.invalid/", ""},  // the resolver's own error
      {"ws://192.0.2.1:9/x?t=1", "endereço do gateway recusado: use wss (ws://192.0.2.1:9/x)"},
      {"ws://127.0.0.1:" + std::to_string(port) + "/", "Connection refused"},
      {"http://127.0.0.1:" + std::to_string(port) + "/", "Connection refused"},
      {"http://127.0.0.1:" + std::to_string(open_port) + "/", "URL scheme not supported: http"},
  };
  for (const auto& c : cases) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await sr::open_gateway_websocket(c.address);
          EXPECT_FALSE(r) << c.address;
          if (!r && !c.message.empty()) {
            EXPECT_EQ(r.error().chain(), c.message) << c.address;
          }
          done = true;
        },
        asio::detached);
    // A context that ran out of work stays stopped; without the restart, each case after the first
    // would return from run_for without running.
    io.restart();
    io.run_for(std::chrono::seconds(15));
    // The detached token drops exceptions, so this flag is what reveals a coroutine that threw or
    // never finished.
    EXPECT_TRUE(done) << c.address;
  }
}

TEST(GatewayOpening, ParsesAddresses) {
  // Scheme and host are lowered in case, while the path and query are kept as written.
  auto r = sr::parse_gateway_request("WSS://Gw.Example:8443/a/b?c=d");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scheme, "wss");
  EXPECT_EQ(r->host, "gw.example");
  EXPECT_EQ(r->effective_port(), 8443);
  EXPECT_EQ(r->authority, "gw.example:8443");
  EXPECT_EQ(r->target, "/a/b?c=d");
  r = sr::parse_gateway_request("ws://127.0.0.1?q");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->effective_port(), 443);  // no port: 443 for ws too
  // An address without a path gets "/" ahead of its query.
  EXPECT_EQ(r->target, "/?q");
  r = sr::parse_gateway_request("ws://localhost:80/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->effective_port(), 80);  // a written port counts even when it is the default
  r = sr::parse_gateway_request("wss://[::1]:8080/");
  ASSERT_TRUE(r);
  // The host keeps its brackets, as a URL needs them; bare_host gives the address without them.
  EXPECT_EQ(r->host, "[::1]");
  EXPECT_EQ(r->bare_host(), "::1");
  // Read as the rest of the program reads URLs: backslashes are slashes, and an IPv4 host
  // with a trailing dot is that address.
  r = sr::parse_gateway_request("wss://gw.example\\rdp\\x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "gw.example");
  EXPECT_EQ(r->target, "/rdp/x");
  r = sr::parse_gateway_request("ws://127.0.0.1./");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "127.0.0.1");
  EXPECT_FALSE(sr::parse_gateway_request("wss://[::1/"));
  // An address that carries a user name and password is refused outright.
  EXPECT_FALSE(sr::parse_gateway_request("wss://user:pw@host/"));
  EXPECT_FALSE(sr::parse_gateway_request("/relative"));
}

TEST(WsByteStream, AbandonedReadLeavesTheStreamWhole) {
  using namespace asio::experimental::awaitable_operators;
  run_pair(
      "ws://127.0.0.1:PORT/",
      [](ServerWs& ws) -> asio::awaitable<void> {
        beast::flat_buffer b;
        co_await ws.async_read(b, use_awaitable);  // "go": the client's read was abandoned
        co_await send_binary(ws, 5, 7);
        // Keeps the server's side open until the client has read its 5 bytes and written once
        // more.
        co_await ws.async_read(b, use_awaitable);
      },
      [](sr::Framed& t) -> asio::awaitable<void> {
        std::vector<uint8_t> buf(10);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(50));
        // The operator cancels the side that loses and waits for it to finish, so the read no
        // longer uses buf when the race returns. Index 0 would be the read, index 1 is the timer.
        auto raced = co_await (t.stream().read(buf) || timer.async_wait(use_awaitable));
        EXPECT_EQ(raced.index(), 1u);  // nothing was sent: the timer wins
        std::vector<uint8_t> go{1};
        EXPECT_TRUE(co_await t.write_all(go));
        // All 5 bytes must reach this later read; a cancelled read that still consumed data would
        // leave fewer.
        EXPECT_EQ(co_await read_some(t, 10), 5u);
        EXPECT_TRUE(co_await t.write_all(go));
      });
}

TEST(WsByteStream, ShutdownCompletesOnceTheCloseIsSentEvenToASilentPeer) {
  bool server_woke = false, shut = false;
  run_pair(
      "ws://127.0.0.1:PORT/",
      [&](ServerWs& ws) -> asio::awaitable<void> {
        // Silent: reads nothing until well after the client's shutdown.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::seconds(3));
        co_await timer.async_wait(use_awaitable);
        server_woke = true;
        beast::flat_buffer b;
        // The read is expected to fail on the close, so as_tuple hands the error back as a value;
        // otherwise it would be thrown and end the script before the checks.
        auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(use_awaitable));
        // The client's close frame came first (the client may have torn the socket down
        // since, which the server's answer then meets).
        EXPECT_TRUE(ec);
        EXPECT_EQ(ws.reason().code, websocket::close_code::normal);
      },
      [&](sr::Framed& t) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await t.shutdown());
        // The server sets this flag after 3 seconds, so false here proves that shutdown returned
        // without waiting for the peer's answer.
        EXPECT_FALSE(server_woke);
        shut = true;
        // The stream ends once the closing handshake is over or its wait ran out.
        std::vector<uint8_t> buf(10);
        auto n = co_await t.stream().read(buf);
        // Either outcome is accepted, an error or the plain end, but no data may arrive after the
        // shutdown.
        EXPECT_TRUE(!n || *n == 0);
      });
  EXPECT_TRUE(shut);
}
