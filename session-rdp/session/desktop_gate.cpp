/*
 * Passes the window's terms to the session coroutine through state guarded by one mutex.
 */
#include "session-rdp/session/desktop_gate.hpp"

#include "session-rdp/wakeup.hpp"

namespace tarnhollow::session_rdp {

namespace asio = boost::asio;

struct DesktopGate::State {
  std::mutex lock;
  std::optional<WindowTerms> terms;
  // The session thread's pending wait.
  Wakeup session;
};

DesktopGate::DesktopGate() : state_(std::make_shared<State>()) {}
DesktopGate::~DesktopGate() = default;

void DesktopGate::open(WindowTerms terms) {
  std::lock_guard guard(state_->lock);
  if (state_->terms) return;
  state_->terms = std::move(terms);
  // The terms are set first, so the woken wait finds them.
  state_->session.wake_locked();
}

asio::awaitable<std::optional<WindowTerms>> DesktopGate::wait() {
  std::optional<WindowTerms> terms;
  co_await state_->session.until(state_->lock, [&] {
    // A copy, not a move: later attempts wait on the same gate and need the terms again.
    terms = state_->terms;
    return terms.has_value();
  });
  co_return terms;
}

}  // namespace tarnhollow::session_rdp
