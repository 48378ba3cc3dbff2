// The session command queue: order, the end of the queue, waits that are dropped without
// losing a command, and the close wait that keeps the last resize; the gate through which the
// window hands the session its size.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "session-rdp/command_queue.hpp"
#include "session-rdp/session/desktop_gate.hpp"
#include "session-rdp/session/run.hpp"

namespace sr = tarnhollow::session_rdp;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// Drives the command queue and the desktop gate through coroutines on a short-lived event loop,
// with commands and window terms coming from the same thread or from a second one. Each test
// builds its queue or gate and hands a coroutine body to this helper, which runs it to its end.
// The loop stops after ten seconds, so a wait that never finishes shows up as a failed check on
// the done flag instead of a hang. Checks inside the bodies are EXPECT ones, because the plain
// return in ASSERT does not compile in a coroutine.
void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context io(1);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      [](std::exception_ptr e) {
        // Rethrowing here carries the exception out of run_for into the test, which then fails
        // with it.
        if (e) std::rethrow_exception(e);
      });
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
}
}  // namespace

TEST(CommandQueue, OrderFromAnotherThreadAndTheEndOfTheQueue) {
  auto [sender, receiver] = sr::CommandQueue::create();
  // The closure takes over the sender and is destroyed when the thread ends, which is what closes
  // the queue.
  std::jthread window([s = std::move(sender)]() mutable {
    s.send(sr::command::Resize{800, 600, 100});
    s.send(sr::command::Input{});
    // The last sender going away ends the queue.
  });
  run([&]() -> asio::awaitable<void> {
    auto a = co_await receiver.recv();
    EXPECT_TRUE(a && std::holds_alternative<sr::command::Resize>(*a));
    auto b = co_await receiver.recv();
    EXPECT_TRUE(b && std::holds_alternative<sr::command::Input>(*b));
    // The end comes after both queued commands: closing the queue does not discard what was
    // already sent.
    auto end = co_await receiver.recv();
    EXPECT_FALSE(end);
  });
}

TEST(CommandQueue, ADroppedWaitLosesNothingAndSendsFailWithoutAReceiver) {
  auto [sender, receiver] = sr::CommandQueue::create();
  run([&, &sender = sender, &receiver = receiver]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // Nothing has been sent yet, so the 20 ms timer wins (index 1) and the pending ready() is
    // cancelled.
    auto raced = co_await (receiver.ready() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    sender.send(sr::command::Close{});
    // ready() only reports that a command is there; try_recv takes it out. That is why cancelling
    // the wait cannot lose one.
    co_await receiver.ready();
    auto c = receiver.try_recv();
    EXPECT_TRUE(c && std::holds_alternative<sr::command::Close>(*c));
  });
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(sr::command::Close{}));
}

TEST(CommandQueue, CloseWaitKeepsTheLastResizeAndDropsTheRest) {
  auto [sender, receiver] = sr::CommandQueue::create();
  sender.send(sr::command::Resize{800, 600, 100});
  sender.send(sr::command::Input{});
  sender.send(sr::command::Resize{1024, 768, 125});
  sender.send(sr::command::Close{});
  sender.send(sr::command::Resize{1, 1, 100});
  std::optional<sr::command::Resize> resize;
  run([&, &receiver = receiver]() -> asio::awaitable<void> {
    // The wait reads up to the Close: 800x600 is stored, the Input dropped, and 1024x768 at 125
    // replaces the first size. The 1x1 resize behind the Close must not be read.
    co_await sr::recv_close_command(receiver, &resize);
  });
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->width, 1024u);
  EXPECT_EQ(resize->scale, 125u);
  // What followed the close stays queued.
  auto next = receiver.try_recv();
  EXPECT_TRUE(next && std::holds_alternative<sr::command::Resize>(*next));
}

TEST(DesktopGate, TheWindowsTermsReachAWaitFromAnotherThreadOnce) {
  // Opened before the wait, or from another thread while the session waits: the wait gets the
  // first terms, and a second open changes nothing.
  for (const bool open_first : {true, false}) {
    SCOPED_TRACE(open_first ? "opened before" : "opened while waiting");
    sr::DesktopGate gate;
    auto open = [&gate] {
      gate.open(sr::WindowTerms{1280, 800, 140, [] { return nullptr; }});
      gate.open(sr::WindowTerms{640, 480, 100, {}});
    };
    // Declared after the gate and the lambda, so it is joined before either of them is destroyed.
    std::jthread window;
    if (open_first) open();
    run([&]() -> asio::awaitable<void> {
      // The thread may open the gate just before or during the wait; both orders must give the
      // 1280x800 terms.
      if (!open_first) window = std::jthread(open);
      auto terms = co_await gate.wait();
      EXPECT_TRUE(terms);
      if (!terms) co_return;
      EXPECT_EQ(terms->desktop_width, 1280);
      EXPECT_EQ(terms->desktop_height, 800);
      EXPECT_EQ(terms->desktop_scale_factor, 140u);
      EXPECT_TRUE(terms->clipboard);
      // Every later attempt finds the same terms at once.
      auto again = co_await gate.wait();
      EXPECT_TRUE(again && again->desktop_width == 1280);
    });
  }
}

TEST(DesktopGate, AWaitThatLosesARaceGivesNothingAndLeavesTheGateUsable) {
  sr::DesktopGate gate;
  run([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // With the gate still closed the timer wins, and the cancelled wait must not use up the terms
    // that are opened next.
    auto raced = co_await (gate.wait() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    gate.open(sr::WindowTerms{800, 600, 100, {}});
    auto terms = co_await gate.wait();
    EXPECT_TRUE(terms && terms->desktop_height == 600 && !terms->clipboard);
  });
}
