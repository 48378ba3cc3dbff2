#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "cli/terminal/session.hpp"
#include "core/api/connection.hpp"

namespace tarnhollow::terminal {
namespace {

constexpr auto kPingInterval = std::chrono::seconds(30);
constexpr size_t kStdinBlock = 32768;
// What standard input may have read ahead of the connection: the reader waits while this much
// is queued, so a device slower than the input holds the input back instead of filling memory.
constexpr size_t kStdinAhead = 8 * kStdinBlock;

// The first-in-first-out channel from the standard-input thread to the session loop.
struct StdinChannel {
  std::mutex mutex;
  std::condition_variable room;  // the loop took chunks, or stopped listening
  std::deque<std::vector<uint8_t>> chunks;
  size_t queued = 0;           // bytes in `chunks`
  bool ended = false;          // End was sent
  bool sender_gone = false;    // the reader thread finished
  bool receiver_gone = false;  // the loop stopped listening
  int wake = -1;               // an eventfd the loop waits on, signalled for each change

  ~StdinChannel() {
    if (wake >= 0) ::close(wake);
  }
  void signal() const {
    const uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }
};

// Body of the reader thread: reads standard input in blocks until it ends, never more than
// `kStdinAhead` ahead of what the loop has taken.
void forward_stdin(std::shared_ptr<StdinChannel> channel) {
  std::vector<uint8_t> buffer(kStdinBlock);
  while (true) {
    {
      std::unique_lock lock(channel->mutex);
      channel->room.wait(lock,
                         [&] { return channel->receiver_gone || channel->queued < kStdinAhead; });
      if (channel->receiver_gone) break;
    }
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(channel->mutex);
    if (channel->receiver_gone) break;
    if (n <= 0) {
      channel->ended = true;
      channel->signal();
      break;
    }
    channel->chunks.emplace_back(buffer.begin(), buffer.begin() + n);
    channel->queued += static_cast<size_t>(n);
    channel->signal();
  }
  std::lock_guard lock(channel->mutex);
  channel->sender_gone = true;
  channel->signal();
}

Status write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      return fail(std::string(fd == STDOUT_FILENO ? "escrever na saída padrão: "
                                                  : "escrever na saída de erro: ") +
                  ::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

const char* kNotConfirmed =
    "O agente do device não confirmou o modo execução: atualize o agente do device.";

}  // namespace

void report_logon_accepted(const ReportContext& context) {
  (void)api::connection::report_auth_result(context.config, context.access_token, context.workspace,
                                            context.access.id, false);
}

Result<SessionOutcome> run_remote_command(TerminalConnection connection,
                                          SecretString sealed_credential,
                                          const RemoteOptions& options,
                                          const ReportContext& context) {
  ExecRequest request;
  const char* term = std::getenv("TERM");
  request.term = term != nullptr && text::is_utf8(term) ? term : "xterm-256color";
  request.sealed_credential = std::string(sealed_credential.view());
  sealed_credential.clear();
  request.command = options.command;
  request.tty = options.tty;
  auto sent = connection.send_exec_request(request);
  wipe(request.sealed_credential);
  // The connection is released without the close exchange.
  if (!sent) return fail(sent.error());

  bool confirmed = false;
  bool logon_reported = false;
  std::shared_ptr<StdinChannel> receiver;
  auto ping_at = std::chrono::steady_clock::now();

  auto let_go = [](const std::shared_ptr<StdinChannel>& channel) {
    std::lock_guard lock(channel->mutex);
    channel->receiver_gone = true;
    channel->room.notify_all();
  };
  auto finish = [&](Result<SessionOutcome> result) -> Result<SessionOutcome> {
    if (receiver) let_go(receiver);
    connection.close_terminal();
    return result;
  };

  while (true) {
    // Sleeps until a frame, input to relay or the next ping.
    int wake = receiver ? receiver->wake : -1;
    auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                             ping_at + kPingInterval - std::chrono::steady_clock::now()),
                         std::chrono::milliseconds(0));
    // Without its wake-up the reader is looked at now and then.
    if (receiver && wake < 0) wait = std::min(wait, std::chrono::milliseconds(200));
    auto event =
        connection.terminal_frame_open(std::span<const int>(&wake, wake >= 0 ? 1 : 0), wait);
    if (!event) return finish(fail(event.error()));
    switch (event->kind) {
      case TerminalEvent::Kind::Stdout:
      case TerminalEvent::Kind::Stderr: {
        if (!confirmed) return finish(fail(kNotConfirmed));
        if (!logon_reported) report_logon_accepted(context);
        int fd = event->kind == TerminalEvent::Kind::Stdout ? STDOUT_FILENO : STDERR_FILENO;
        if (auto w = write_all(fd, event->bytes); !w) return finish(fail(w.error()));
        logon_reported = true;
        break;
      }
      case TerminalEvent::Kind::ExecConfirmed: {
        if (confirmed) return finish(fail("execução: confirmação repetida"));
        receiver = std::make_shared<StdinChannel>();
        receiver->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        try {
          std::thread(forward_stdin, receiver).detach();
        } catch (const std::system_error& e) {
          // Without a reader, the command sees its input end at once.
          std::lock_guard lock(receiver->mutex);
          receiver->ended = true;
          receiver->sender_gone = true;
        }
        confirmed = true;
        break;
      }
      case TerminalEvent::Kind::Control: {
        SessionOutcome outcome;
        outcome.logon_reported = logon_reported;
        if (event->exit) {
          if (!confirmed) return finish(fail(kNotConfirmed));
          if (!logon_reported) report_logon_accepted(context);
          outcome.exit = event->exit;
          outcome.logon_reported = true;
          outcome.logon_failed = event->code == "LOGON_FAILED";
        } else if (event->code == "LOGON_FAILED") {
          outcome.logon_failed = true;
        } else {
          outcome.close_code = event->code;
        }
        return finish(outcome);
      }
      case TerminalEvent::Kind::NoFrame:
        break;
      case TerminalEvent::Kind::Closed:
        return finish(fail("O canal fechou antes do fim da execução."));
    }

    // Relay what standard input has produced so far, without waiting. Each block leaves the
    // queue only once the connection took it, so the reader stays at most a bound ahead.
    if (receiver) {
      if (receiver->wake >= 0) {
        uint64_t count = 0;
        (void)!::read(receiver->wake, &count, sizeof count);
      }
      bool end = false;
      // What was queued when the loop looked; more waits for the next turn, so frames from
      // the device are read between blocks of a long input.
      size_t turn = kStdinAhead / kStdinBlock + 1;
      while (turn-- > 0) {
        std::vector<uint8_t> chunk;
        {
          std::lock_guard lock(receiver->mutex);
          if (receiver->chunks.empty()) {
            end = receiver->ended || receiver->sender_gone;
            break;
          }
          chunk = std::move(receiver->chunks.front());
          receiver->chunks.pop_front();
        }
        auto sent = connection.send_data_frames(chunk);
        {
          std::lock_guard lock(receiver->mutex);
          receiver->queued -= chunk.size();
          receiver->room.notify_all();
        }
        if (!sent) return finish(fail(sent.error()));
      }
      {
        // Blocks left for the next turn wake the next wait at once.
        std::lock_guard lock(receiver->mutex);
        if (!receiver->chunks.empty()) receiver->signal();
      }
      if (end) {
        let_go(receiver);
        receiver.reset();
        if (auto s = connection.send_stdin_eof(); !s) return finish(fail(s.error()));
      }
    }

    auto now = std::chrono::steady_clock::now();
    if (now - ping_at >= kPingInterval) {
      if (auto s = connection.send_ping(); !s) return finish(fail(s.error()));
      ping_at = now;
    }
  }
}

}  // namespace tarnhollow::terminal
