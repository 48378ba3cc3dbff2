#include "session-rdp/command_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnhollow::session_rdp {

namespace asio = boost::asio;

namespace detail {
struct CommandState {
  std::mutex lock;
  std::deque<SessionCommand> queue;
  size_t senders = 0;
  bool receiver_gone = false;
  // The receiver's pending wait, woken on its own executor.
  std::shared_ptr<asio::steady_timer> waiter;

  void wake_locked() {
    if (!waiter) return;
    auto w = waiter;
    asio::post(w->get_executor(), [w] { w->cancel(); });
  }
};
}  // namespace detail

std::pair<CommandSender, CommandReceiver> CommandQueue::create() {
  auto state = std::make_shared<detail::CommandState>();
  return {CommandSender(state), CommandReceiver(state)};
}

CommandSender::CommandSender(std::shared_ptr<detail::CommandState> state)
    : state_(std::move(state)) {
  std::lock_guard guard(state_->lock);
  ++state_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.state_) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
  if (this != &other) {
    release();
    state_ = other.state_;
    std::lock_guard guard(state_->lock);
    ++state_->senders;
  }
  return *this;
}

CommandSender::CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CommandSender::~CommandSender() {
  release();
}

void CommandSender::release() {
  if (!state_) return;
  std::lock_guard guard(state_->lock);
  if (--state_->senders == 0) state_->wake_locked();
  state_.reset();
}

bool CommandSender::send(SessionCommand command) const {
  if (!state_) return false;
  std::lock_guard guard(state_->lock);
  if (state_->receiver_gone) return false;
  state_->queue.push_back(std::move(command));
  state_->wake_locked();
  return true;
}

CommandReceiver::~CommandReceiver() {
  if (!state_) return;
  std::lock_guard guard(state_->lock);
  state_->receiver_gone = true;
  state_->queue.clear();
  state_->waiter.reset();
}

std::optional<SessionCommand> CommandReceiver::try_recv() {
  std::lock_guard guard(state_->lock);
  if (state_->queue.empty()) return std::nullopt;
  auto c = std::move(state_->queue.front());
  state_->queue.pop_front();
  return c;
}

bool CommandReceiver::ended() {
  std::lock_guard guard(state_->lock);
  return state_->queue.empty() && state_->senders == 0;
}

asio::awaitable<void> CommandReceiver::ready() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard guard(state_->lock);
      if (!state_->queue.empty() || state_->senders == 0) {
        if (state_->waiter == timer) state_->waiter.reset();
        co_return;
      }
      timer->expires_at(asio::steady_timer::time_point::max());
      state_->waiter = timer;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard guard(state_->lock);
      if (state_->waiter == timer) state_->waiter.reset();
      co_return;
    }
  }
}

asio::awaitable<std::optional<SessionCommand>> CommandReceiver::recv() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard guard(state_->lock);
      if (!state_->queue.empty()) {
        auto c = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->waiter.reset();
        co_return c;
      }
      if (state_->senders == 0) {
        state_->waiter.reset();
        co_return std::nullopt;
      }
      timer->expires_at(asio::steady_timer::time_point::max());
      state_->waiter = timer;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard guard(state_->lock);
      if (state_->waiter == timer) state_->waiter.reset();
      // Abandoned: what is queued stays for the next wait.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace tarnhollow::session_rdp
