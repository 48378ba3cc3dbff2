// A coroutine that waits for a condition other threads make true under a lock. They change what
// the lock guards and wake it; the wait parks on a timer of the coroutine's own executor, so
// the wake from any thread runs there, and a cancellation of the coroutine ends the wait.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

namespace tarnhollow::session_rdp {

class Wakeup {
 public:
  // With the lock held, after a change the waiting coroutine may be waiting for.
  void wake_locked() {
    if (auto w = waiter_) boost::asio::post(w->get_executor(), [w] { w->cancel(); });
  }
  // With the lock held: no wait is pending any more (its owner is gone).
  void forget_locked() { waiter_.reset(); }

  // Calls `ready` with `lock` held until it returns true, then returns true. False when the
  // coroutine is cancelled while it waits. One coroutine waits at a time.
  template <class Ready>
  boost::asio::awaitable<bool> until(std::mutex& lock, Ready ready) {
    namespace asio = boost::asio;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard guard(lock);
        if (ready()) {
          if (waiter_ == timer) waiter_.reset();
          co_return true;
        }
        timer->expires_at(asio::steady_timer::time_point::max());
        waiter_ = timer;
      }
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        std::lock_guard guard(lock);
        if (waiter_ == timer) waiter_.reset();
        co_return false;
      }
    }
  }

 private:
  std::shared_ptr<boost::asio::steady_timer> waiter_;
};

}  // namespace tarnhollow::session_rdp
