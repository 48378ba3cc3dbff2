// The unbounded queue of SessionCommands from the window (and the clipboard side) to the
// session thread. Sending never blocks; the session thread waits for commands inside its
// asynchronous runtime. When no sender is left the queue ends, which the session takes as a
// close request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "session-rdp/messages.hpp"

namespace tarnhollow::session_rdp {

namespace detail {
struct CommandState;
}

class CommandSender {
 public:
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(CommandSender&& other) noexcept;
  ~CommandSender();
  // False when the receiving end is gone; the command is then discarded.
  bool send(SessionCommand command) const;

 private:
  friend struct CommandQueue;
  explicit CommandSender(std::shared_ptr<detail::CommandState> state);
  void release();
  std::shared_ptr<detail::CommandState> state_;
};

class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();
  // The next command, or nothing once the queue has ended. Abandoning the wait takes nothing.
  boost::asio::awaitable<std::optional<SessionCommand>> recv();
  // A command already queued, without waiting.
  std::optional<SessionCommand> try_recv();
  // Completes once a command is queued or the queue has ended; takes nothing, so it may be
  // raced against other waits and dropped.
  boost::asio::awaitable<void> ready();
  // No sender is left and nothing is queued.
  bool ended();

 private:
  friend struct CommandQueue;
  explicit CommandReceiver(std::shared_ptr<detail::CommandState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::CommandState> state_;
};

struct CommandQueue {
  static std::pair<CommandSender, CommandReceiver> create();
};

}  // namespace tarnhollow::session_rdp
