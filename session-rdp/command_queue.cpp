/*
 * Passes commands from any number of senders to one receiver through a shared, mutex-guarded
 * state. Each live sender is counted there; a send queues its command and wakes the receiver, and
 * so does the departure of the last sender, which is how the end of the queue becomes visible. The
 * receiver's destructor marks it gone, after which sends are refused.
 */
#include "session-rdp/command_queue.hpp"

#include <boost/system/system_error.hpp>

#include "session-rdp/wakeup.hpp"

namespace tarnhollow::session_rdp {

namespace asio = boost::asio;

namespace detail {
struct CommandState {
  std::mutex lock;
  std::deque<SessionCommand> queue;
  size_t senders = 0;
  bool receiver_gone = false;
  // The receiver's pending wait.
  Wakeup receiver;
};
}  // namespace detail

std::pair<CommandSender, CommandReceiver> CommandQueue::create() {
  // The sender constructor raises the count to 1 before the pair is handed out, so a new queue
  // does not look ended.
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
  // Without this check, assigning the only sender to itself would drop the count to 0 and wake the
  // receiver for an end.
  if (this != &other) {
    release();
    state_ = other.state_;
    std::lock_guard guard(state_->lock);
    ++state_->senders;
  }
  return *this;
}

// The count stays as it is: the moved-from sender holds no state, so its release does nothing and
// its send returns false.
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
  if (--state_->senders == 0) state_->receiver.wake_locked();
  state_.reset();
}

bool CommandSender::send(SessionCommand command) const {
  if (!state_) return false;
  std::lock_guard guard(state_->lock);
  if (state_->receiver_gone) return false;
  state_->queue.push_back(std::move(command));
  state_->receiver.wake_locked();
  return true;
}

CommandReceiver::~CommandReceiver() {
  if (!state_) return;
  std::lock_guard guard(state_->lock);
  state_->receiver_gone = true;
  // Senders may keep the shared state alive for long, so commands nobody will take are freed now.
  state_->queue.clear();
  state_->receiver.forget_locked();
}

std::optional<SessionCommand> CommandReceiver::try_recv() {
  std::lock_guard guard(state_->lock);
  // Nothing is returned both for a queue that is empty for now and for one that has ended; ended()
  // tells them apart.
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
  co_await state_->receiver.until(state_->lock,
                                  [&] { return !state_->queue.empty() || state_->senders == 0; });
}

asio::awaitable<std::optional<SessionCommand>> CommandReceiver::recv() {
  std::optional<SessionCommand> c;
  const bool woken = co_await state_->receiver.until(state_->lock, [&] {
    // The queue is looked at before the sender count, so commands sent before the last sender left
    // are still delivered. Only then does the wait finish with c empty, which marks the end.
    if (state_->queue.empty()) return state_->senders == 0;
    c = std::move(state_->queue.front());
    state_->queue.pop_front();
    return true;
  });
  // Abandoned: what is queued stays for the next wait.
  if (!woken) throw boost::system::system_error(asio::error::operation_aborted);
  co_return c;
}

}  // namespace tarnhollow::session_rdp
