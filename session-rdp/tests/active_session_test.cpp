// The active session loop against a server that stops answering: a reactivation left half done
// and a server that takes no more bytes are bounded, and a close request still ends the
// session within its limit.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "rdp/share.hpp"
#include "rdp/wire.hpp"
#include "rdp/x224.hpp"
#include "session-rdp/session/active_input.hpp"
#include "session-rdp/session/run.hpp"
#include "session-rdp/tests/throw_counter.hpp"

namespace sr = tarnhollow::session_rdp;
namespace rdp = tarnhollow::rdp;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// What the server does: its chunks, then silence, or the end of the stream with `ends`;
// writes complete, or never with `hold_writes`.
struct Script {
  std::deque<Bytes> chunks;
  bool hold_writes = false;
  bool ends = false;
};

class SilentServer final : public sr::ByteStream {
 public:
  explicit SilentServer(Script script) : script_(std::move(script)) {}
  asio::awaitable<tarnhollow::Result<size_t>> read(std::span<uint8_t>) override {
    co_await forever();
    co_return tarnhollow::fail("abandoned");
  }
  asio::awaitable<tarnhollow::Result<size_t>> write(std::span<const uint8_t> b) override {
    if (script_.hold_writes) {
      co_await forever();
      co_return tarnhollow::fail("abandoned");
    }
    co_return b.size();
  }
  asio::awaitable<tarnhollow::Result<void>> flush() override {
    co_return tarnhollow::Result<void>{};
  }
  asio::awaitable<tarnhollow::Result<void>> shutdown() override {
    co_return tarnhollow::Result<void>{};
  }
  asio::awaitable<void> readable() override {
    if (script_.chunks.empty() && !script_.ends) co_await forever();
  }
  tarnhollow::Result<size_t> read_now(std::span<uint8_t> buf, bool& ended) override {
    ended = script_.chunks.empty() && script_.ends;
    if (script_.chunks.empty()) return size_t{0};
    auto c = std::move(script_.chunks.front());
    script_.chunks.pop_front();
    std::copy(c.begin(), c.end(), buf.begin());
    return c.size();
  }

 private:
  // Until the waiter is cancelled.
  static asio::awaitable<void> forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  Script script_;
};

struct NoWindow : sr::EventProxy {
  bool post(sr::UserEvent) override { return true; }
};

// A share control PDU of the server on the I/O channel 1003.
Bytes on_io_channel(const Bytes& payload) {
  rdp::wire::Writer w;
  w.u8(0x68);
  w.u16be(1);
  w.u16be(1003);
  w.u8(0x70);
  if (payload.size() < 0x80)
    w.u8(uint8_t(payload.size()));
  else
    w.u16be(uint16_t(0x8000 | payload.size()));
  w.bytes(payload);
  return rdp::x224::encode_data(w.take());
}

// Deactivate All, as the server starts a reactivation.
Bytes deactivate_all() {
  rdp::wire::Writer control;
  control.u16(10);
  control.u16(rdp::share::PDUTYPE_DEACTIVATEALLPDU | 0x10);
  control.u16(1002);
  control.u32(0x103EA);
  return on_io_channel(control.take());
}

// Demand Active with only the bitmap capability set, which carries the desktop size.
Bytes demand_active(uint16_t width, uint16_t height) {
  rdp::wire::Writer w;
  w.u16(0);
  w.u16(rdp::share::PDUTYPE_DEMANDACTIVEPDU | 0x10);
  w.u16(1002);
  w.u32(0x103EA);
  w.u16(4);   // source descriptor length
  w.u16(32);  // capabilities length
  w.bytes(Bytes{'R', 'D', 'P', 0});
  w.u16(1);  // one capability set
  w.u16(0);
  w.u16(rdp::share::CAPSTYPE_BITMAP);
  w.u16(28);
  w.u16(32);
  w.zeros(6);
  w.u16(width);
  w.u16(height);
  w.zeros(12);
  w.u32(0);  // session id
  w.put_u16_at(0, uint16_t(w.size()));
  return on_io_channel(w.take());
}

struct Run {
  tarnhollow::Result<std::string> ended = tarnhollow::fail("did not end");
  std::chrono::milliseconds took{};
  bool close_requested = false;
};

// Runs the loop with `limits`; `during` sends the window's commands while it runs.
Run run_session(Script server, sr::AttemptLimits limits,
                std::function<void(sr::CommandSender&)> during) {
  auto [sender, receiver] = sr::CommandQueue::create();
  rdp::ConnectionResult c;
  c.io_channel = 1003;
  c.user_channel = 1007;
  c.share_id = 0x103EA;
  c.desktop_width = 16;
  c.desktop_height = 8;
  sr::Framed transport(std::make_unique<SilentServer>(std::move(server)));
  NoWindow window;
  sr::RemoteFrame frame;
  std::optional<sr::command::Resize> resize;
  Run out;
  asio::io_context io(1);
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.ended = co_await sr::run_active_session(c, transport, window, frame, receiver, resize,
                                                    out.close_requested, limits);
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      },
      asio::detached);
  // The window's part: after the loop had time to start waiting on the server.
  asio::steady_timer later(io, 100ms);
  later.async_wait([&, &sender = sender](auto) { during(sender); });
  io.run_for(20s);
  return out;
}

sr::AttemptLimits short_limits() {
  sr::AttemptLimits l;
  l.close = 300ms;
  l.reactivation = 1000ms;
  l.write = 1000ms;
  return l;
}

}  // namespace

TEST(ActiveSessionBounds, CloseDuringAStalledReactivationEndsWithinTheCloseLimit) {
  auto limits = short_limits();
  limits.reactivation = 15s;
  auto r = run_session({{deactivate_all()}}, limits,
                       [](sr::CommandSender& s) { s.send(sr::command::Close{}); });
  ASSERT_TRUE(r.ended) << r.ended.error().chain();
  EXPECT_EQ(*r.ended, "o servidor não encerrou a sessão a tempo");
  EXPECT_TRUE(r.close_requested);
  EXPECT_LT(r.took, 5s);

  // The end of the command queue (the window is gone) counts as a close.
  r = run_session({{deactivate_all()}}, limits,
                  [](sr::CommandSender& s) { auto gone = std::move(s); });
  ASSERT_TRUE(r.ended);
  EXPECT_TRUE(r.close_requested);
  EXPECT_LT(r.took, 5s);
}

TEST(ActiveSessionBounds, AStalledReactivationEndsAtItsLimit) {
  // Input read meanwhile waits; it does not keep the reactivation alive.
  auto r = run_session({{deactivate_all()}}, short_limits(),
                       [](sr::CommandSender& s) { s.send(sr::command::Input{}); });
  ASSERT_FALSE(r.ended);
  EXPECT_EQ(r.ended.error().chain(), "o servidor não concluiu a reativação em 1 s");
  EXPECT_FALSE(r.close_requested);
}

TEST(ActiveSessionBounds, WritesToAServerThatTakesNothingAreBounded) {
  const std::vector<tarnhollow::rdp::input::Event> key{tarnhollow::rdp::input::Scancode{0x1E}};
  // Without a close: the write limit.
  auto r = run_session({{}, true}, short_limits(),
                       [&](sr::CommandSender& s) { s.send(sr::command::Input{key}); });
  ASSERT_FALSE(r.ended);
  EXPECT_EQ(r.ended.error().chain(), "o servidor não recebeu os dados em 1 s");

  // A close while the write waits: the close limit, not the write limit.
  auto limits = short_limits();
  limits.write = 15s;
  r = run_session({{}, true}, limits, [&](sr::CommandSender& s) {
    s.send(sr::command::Input{key});
    s.send(sr::command::Close{});
  });
  ASSERT_TRUE(r.ended) << r.ended.error().chain();
  EXPECT_EQ(*r.ended, "o servidor não encerrou a sessão a tempo");
  EXPECT_TRUE(r.close_requested);
  EXPECT_LT(r.took, 5s);
}

// A server announcing a desktop past 8192x8192 ends the session with the session's text, before
// anything is allocated for it.
TEST(ActiveSessionBounds, ADesktopPastTheLimitEndsTheSession) {
  auto r = run_session({{deactivate_all(), demand_active(16000, 16000)}}, short_limits(),
                       [](sr::CommandSender&) {});
  ASSERT_FALSE(r.ended);
  EXPECT_EQ(r.ended.error().chain(),
            "o servidor anunciou um desktop de 16000x16000, acima do limite de 8192x8192");
}

// The transport ending under the session is a drop in the session's words; after the server
// set an error info it is the server's end, for that reason.
TEST(ActiveSessionBounds, TheTransportEndingUnderTheSession) {
  auto r = run_session({{}, false, true}, short_limits(), [](sr::CommandSender&) {});
  ASSERT_FALSE(r.ended);
  EXPECT_EQ(r.ended.error().chain(), "a conexão com o servidor caiu");

  const Bytes idle = on_io_channel(rdp::share::encode_share_data(
      1002, 0x103EA, rdp::share::PDUTYPE2_SET_ERROR_INFO_PDU, Bytes{0x03, 0, 0, 0}));
  r = run_session({{idle}, false, true}, short_limits(), [](sr::CommandSender&) {});
  ASSERT_TRUE(r.ended) << r.ended.error().chain();
  EXPECT_EQ(*r.ended, "o servidor encerrou: idle timeout");
}

// Each turn of the loop races the server, the window's commands and the tick, and every write
// races its limit: the waits that lose are cancelled without an exception, so a busy session
// throws none.
TEST(ActiveSessionBounds, LostRacesThrowNothing) {
  const std::vector<tarnhollow::rdp::input::Event> key{tarnhollow::rdp::input::Scancode{0x1E}};
  auto limits = short_limits();
  limits.tick = 5ms;  // the tick wins some turns too
  constexpr int COMMANDS = 200;
  const uint64_t before = tarnhollow::testing::exceptions_made();
  auto r = run_session({}, limits, [&](sr::CommandSender& s) {
    for (int i = 0; i < COMMANDS; ++i) s.send(sr::command::Input{key});
    s.send(sr::command::Close{});
  });
  const uint64_t thrown = tarnhollow::testing::exceptions_made() - before;
  ASSERT_TRUE(r.ended) << r.ended.error().chain();
  EXPECT_EQ(*r.ended, "o servidor não encerrou a sessão a tempo");
  EXPECT_EQ(thrown, 0u);
}

// Horizontal wheel turns and the X1/X2 buttons reach only a server that announced them; the
// rest of the input goes through whatever the server announced.
TEST(ActiveInput, OnlyWhatTheServerAnnounced) {
  namespace in = tarnhollow::rdp::input;
  const in::Event key = in::Scancode{0x37, true, false, false};
  const in::Event hwheel = in::Mouse{uint16_t(in::PTRFLAGS_HWHEEL | 100), 5, 6};
  const in::Event wheel = in::Mouse{uint16_t(in::PTRFLAGS_WHEEL | 100), 5, 6};
  const in::Event x1 = in::MouseX{uint16_t(in::PTRXFLAGS_BUTTON1 | in::PTRXFLAGS_DOWN), 5, 6};
  const in::Event move = in::Mouse{in::PTRFLAGS_MOVE, 7, 8};
  const std::vector<in::Event> events{key, hwheel, wheel, x1, move};
  struct Case {
    uint16_t flags;
    std::vector<in::Event> sent;
  };
  const Case cases[] = {
      {0, {key, wheel, move}},
      {rdp::share::INPUT_FLAG_MOUSE_HWHEEL, {key, hwheel, wheel, move}},
      {rdp::share::INPUT_FLAG_MOUSEX, {key, wheel, x1, move}},
      {0xFFFF, {key, hwheel, wheel, x1, move}},
  };
  for (const auto& c : cases) EXPECT_EQ(sr::for_server(events, c.flags), c.sent) << c.flags;
}
