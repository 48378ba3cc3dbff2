// The executor's queue: a value taken only when the predicate accepts it, and a bounded wait
// for one while the queue is empty.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog-ffi/runtime/queue.hpp"

namespace runtime = tarnhollow::catalog::runtime;

namespace {

using Clock = std::chrono::steady_clock;
bool even(int v) {
  return v % 2 == 0;
}

TEST(ExecutorQueueTest, ReceiveIfUntilWaitsBoundedAndStopsAtARefusedValue) {
  auto [sender, receiver] = runtime::Channel<int>::open();

  // Empty: waits until the deadline, then nothing.
  const auto start = Clock::now();
  EXPECT_FALSE(receiver.receive_if_until(even, start + std::chrono::milliseconds(30)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));

  // A deadline already past does not wait, and still takes what is queued.
  sender.send(2);
  EXPECT_EQ(receiver.receive_if_until(even, Clock::time_point::min()), 2);
  EXPECT_FALSE(receiver.receive_if_until(even, Clock::time_point::min()));

  // A refused value ends the wait at once and stays queued, in order.
  sender.send(3);
  sender.send(4);
  const auto before = Clock::now();
  EXPECT_FALSE(receiver.receive_if_until(even, before + std::chrono::seconds(60)));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(receiver.receive(), 3);
  EXPECT_EQ(receiver.receive(), 4);

  // A value sent while waiting is taken as it arrives, long before the deadline.
  std::thread later([s = sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.send(6);
  });
  const auto waiting = Clock::now();
  EXPECT_EQ(receiver.receive_if_until(even, waiting + std::chrono::seconds(60)), 6);
  EXPECT_LT(Clock::now() - waiting, std::chrono::seconds(30));
  later.join();

  // With no sender left the wait ends at once.
  sender.reset();
  const auto alone = Clock::now();
  EXPECT_FALSE(receiver.receive_if_until(even, alone + std::chrono::seconds(60)));
  EXPECT_LT(Clock::now() - alone, std::chrono::seconds(30));
}

}  // namespace
