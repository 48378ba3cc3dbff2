#include "session-rdp/session/desktop_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnhollow::session_rdp {

namespace asio = boost::asio;

struct DesktopGate::State {
  std::mutex lock;
  std::optional<WindowTerms> terms;
  // The session thread's pending wait, woken on its own executor.
  std::shared_ptr<asio::steady_timer> waiter;
};

DesktopGate::DesktopGate() : state_(std::make_shared<State>()) {}
DesktopGate::~DesktopGate() = default;

void DesktopGate::open(WindowTerms terms) {
  std::lock_guard guard(state_->lock);
  if (state_->terms) return;
  state_->terms = std::move(terms);
  if (auto w = std::exchange(state_->waiter, nullptr))
    asio::post(w->get_executor(), [w] { w->cancel(); });
}

asio::awaitable<std::optional<WindowTerms>> DesktopGate::wait() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard guard(state_->lock);
      if (state_->terms) {
        if (state_->waiter == timer) state_->waiter.reset();
        co_return state_->terms;
      }
      timer->expires_at(asio::steady_timer::time_point::max());
      state_->waiter = timer;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard guard(state_->lock);
      if (state_->waiter == timer) state_->waiter.reset();
      co_return std::nullopt;
    }
  }
}

}  // namespace tarnhollow::session_rdp
