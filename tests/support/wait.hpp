// Waiting on an event that another process or thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace tarnhollow::testing {

// Generous enough for a machine that runs other heavy work beside the tests; a test that
// passes only waits as long as its event takes.
inline constexpr std::chrono::seconds kEventDeadline{60};

// Polls `done` until it holds or the deadline passes; returns whether it held.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds within = kEventDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarnhollow::testing
