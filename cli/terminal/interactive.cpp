/*
 * Runs an interactive session: sends the console size and credential in an exec request, puts the
 * local console into raw mode, then alternates between frames from the connection and keys from
 * standard input. The session ends on a control frame, a closed channel, the typed escape or an
 * error. Keys pass through a filter whose state outlives each read, so an escape split over
 * several reads is still seen. The resize handler only sets a flag and writes a byte to a pipe;
 * the loop does the measuring and sending. On the way out the console modes are put back before
 * the connection is closed.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string>

#include "cli/ending_signals.hpp"
#include "cli/terminal/session.hpp"

namespace tarnhollow::terminal {
namespace {

constexpr auto kPingInterval = std::chrono::seconds(30);

// The loop clears this before it measures the console, so a resize that lands during the
// measurement sets it again and is handled on the next pass.
volatile sig_atomic_t g_resized = 0;
// The write end of the pipe that wakes the session loop on a resize; -1 when none.
volatile sig_atomic_t g_resize_wake = -1;

// Limited to what a signal handler may do: set flags and call write. The flag is set before the
// byte goes out, so a loop woken by the pipe finds it. errno is put back because the signal can
// land between a failed call and the code that reads its errno.
void on_sigwinch(int) {
  g_resized = 1;
  const int saved = errno;
  if (g_resize_wake >= 0) {
    const char byte = 1;
    (void)!::write(g_resize_wake, &byte, 1);
  }
  errno = saved;
}

// The defaults are what console_size reports when standard output is not a terminal.
struct Size {
  uint16_t cols = 80;
  uint16_t rows = 24;
  bool operator==(const Size&) const = default;
};

// A dimension reported as 0 becomes 1, so 0 columns by 50 rows is returned as 1 by 50.
Size console_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {};
  return {static_cast<uint16_t>(ws.ws_col == 0 ? 1 : ws.ws_col),
          static_cast<uint16_t>(ws.ws_row == 0 ? 1 : ws.ws_row)};
}

// A write may take only part of the bytes: if 4096 of 10000 are accepted, the next call starts at
// offset 4096 with 5904 left.
Status write_stdout(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("escrever na saída padrão: ") + ::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

// The console's saved modes, put back on every way out, and the resize handler.
class ConsoleModes {
 public:
  // Covers the early returns; after an explicit restore() the modes are not applied a second time.
  ~ConsoleModes() { restore(); }

  // Both modes are saved before anything changes, and each failure after the first save undoes
  // what was done. A missing pipe or handler does not fail the call: the session then runs with
  // resizes noticed late or not at all.
  Status enter_raw() {
    if (::tcgetattr(STDOUT_FILENO, &saved_output_) != 0) return fail("GetConsoleMode falhou");
    output_saved_ = true;
    if (::tcgetattr(STDIN_FILENO, &saved_input_) != 0) {
      restore();
      return fail("GetConsoleMode falhou");
    }
    input_saved_ = true;
    catch_ending_signals();
    termios raw = saved_input_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
      restore();
      return fail("SetConsoleMode falhou");
    }
    // A resize wakes the loop through a pipe, since the loop sleeps until something happens.
    if (::pipe2(resize_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) resize_pipe_[0] = resize_pipe_[1] = -1;
    // Published before the handler is installed, so the first signal already finds the pipe.
    g_resize_wake = resize_pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = on_sigwinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    g_resized = 0;
    if (::sigaction(SIGWINCH, &sa, &saved_winch_) == 0) winch_saved_ = true;
    return {};
  }

  // The read end of the resize pipe, or -1.
  int resize_wake() const { return resize_pipe_[0]; }
  void drain_resize_wake() const {
    // The pipe is non-blocking, so read returns -1 once it is empty and the loop ends. Bytes left
    // behind would make each following wait return at once.
    char bytes[64];
    if (resize_pipe_[0] >= 0)
      while (::read(resize_pipe_[0], bytes, sizeof bytes) > 0) {
      }
  }

  // From before the switch to raw mode, so no moment of raw mode is left uncovered.
  void catch_ending_signals() {
    ending_.arm(STDOUT_FILENO, saved_output_, STDIN_FILENO, saved_input_);
  }

  // May be called repeatedly, as each step clears its own flag or descriptor. The old SIGWINCH
  // action comes back before the pipe is closed; otherwise a late signal could write to a closed
  // or reused descriptor.
  void restore() {
    ending_.disarm();
    if (winch_saved_) ::sigaction(SIGWINCH, &saved_winch_, nullptr);
    winch_saved_ = false;
    g_resize_wake = -1;
    for (int& fd : resize_pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (output_saved_) ::tcsetattr(STDOUT_FILENO, TCSADRAIN, &saved_output_);
    output_saved_ = false;
    if (input_saved_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_input_);
    input_saved_ = false;
  }

 private:
  termios saved_output_{};
  termios saved_input_{};
  struct sigaction saved_winch_ {};
  cli::EndingSignalGuard ending_;
  // Each flag says that its saved_ counterpart was really filled; without it, restore() could
  // apply a zeroed structure.
  bool output_saved_ = false;
  bool input_saved_ = false;
  bool winch_saved_ = false;
  int resize_pipe_[2] = {-1, -1};
};

}  // namespace

// A tilde at the start of a line is held back until the next byte decides. Enter, ~, .
// disconnects, and bytes gathered earlier in the same call are not returned; Enter, ~, x passes on
// the tilde and the x together. The state belongs to the caller and must be the same object for
// the whole session.
EscapeResult escape_filter(EscapeState& state, std::span<const uint8_t> key) {
  EscapeResult result;
  for (uint8_t byte : key) {
    if (state.tilde_pending) {
      state.tilde_pending = false;
      if (byte == '.') return {true, {}};
      result.bytes.push_back('~');
      result.bytes.push_back(byte);
      state.at_line_start = byte == '\r' || byte == '\n';
    } else if (state.at_line_start && byte == '~') {
      state.tilde_pending = true;
      state.at_line_start = false;
    } else {
      result.bytes.push_back(byte);
      state.at_line_start = byte == '\r' || byte == '\n';
    }
  }
  return result;
}

Result<SessionOutcome> run_interactive_terminal(TerminalConnection connection,
                                                std::string_view term,
                                                SecretString sealed_credential,
                                                std::string_view access_name,
                                                const ReportContext& context) {
  Size size = console_size();
  ExecRequest request;
  request.cols = size.cols;
  request.rows = size.rows;
  request.term = std::string(term);
  request.sealed_credential = std::string(sealed_credential.view());
  sealed_credential.clear();
  auto sent = connection.send_exec_request(request);
  // Done before the result is checked, so the early return on failure does not skip it.
  wipe(request.sealed_credential);
  if (!sent) return fail(sent.error());

  TH_TRY_VOID(write_stdout("conectado a '" + std::string(access_name) +
                           "'. Escape: Enter, ~, . para sair.\r\n"));
  // Declared before raw mode is entered, so its destructor puts the console back on whichever
  // return is taken.
  ConsoleModes modes;
  TH_TRY_VOID(modes.enter_raw());

  auto ping_at = std::chrono::steady_clock::now();
  EscapeState escape;
  bool logon_reported = false;
  Size last = console_size();

  SessionOutcome outcome;
  std::string end_line;
  auto error_end = [&](Error error) -> Result<SessionOutcome> {
    modes.restore();
    connection.close_terminal();
    return fail(std::move(error));
  };

  // A non-empty end_line is the only normal way out, so each ending has to set it.
  while (end_line.empty()) {
    // Sleeps until a frame, a key, a resize or the next ping: a key goes out as it is typed.
    int wake[2] = {STDIN_FILENO, modes.resize_wake()};
    const auto until_ping = std::chrono::duration_cast<std::chrono::milliseconds>(
        ping_at + kPingInterval - std::chrono::steady_clock::now());
    // A turn that ran long makes until_ping negative, for example -1000 ms when the last ping was
    // 31 seconds ago; the wait is then zero.
    auto event = connection.terminal_frame_open(std::span<const int>(wake, wake[1] >= 0 ? 2 : 1),
                                                std::max(until_ping, std::chrono::milliseconds(0)));
    if (!event) return error_end(event.error());
    switch (event->kind) {
      case TerminalEvent::Kind::Stdout: {
        // The first output counts as proof that the logon was accepted, and is reported once.
        if (!logon_reported) report_logon_accepted(context);
        std::string_view bytes(reinterpret_cast<const char*>(event->bytes.data()),
                               event->bytes.size());
        if (auto w = write_stdout(bytes); !w) return error_end(w.error());
        logon_reported = true;
        break;
      }
      case TerminalEvent::Kind::Control: {
        // With code X and exit status 0 the line reads [sessão encerrada: X exit=Some(0)].
        end_line = "[sessão encerrada: " + event->code + " exit=" +
                   (event->exit ? "Some(" + std::to_string(*event->exit) + ")" : "None") + "]";
        if (event->exit) {
          outcome.exit = event->exit;
          outcome.logon_failed = event->code == "LOGON_FAILED";
        } else if (event->code == "LOGON_FAILED") {
          outcome.logon_failed = true;
        } else {
          outcome.close_code = event->code;
        }
        // Applies to the while loop, not the switch; its condition then fails because end_line is
        // set.
        continue;
      }
      case TerminalEvent::Kind::Stderr:
      case TerminalEvent::Kind::ExecConfirmed:
        return error_end(Error("terminal: frame de execução numa sessão de terminal"));
      case TerminalEvent::Kind::NoFrame:
        break;
      case TerminalEvent::Kind::Closed:
        end_line = "[conexão encerrada pelo gateway]";
        continue;
    }

    // Drain the console before anything else.
    modes.drain_resize_wake();
    // The pipe was emptied before the flag is read here: a resize arriving later leaves a new
    // byte, which ends the next wait.
    while (true) {
      if (g_resized) {
        g_resized = 0;
        Size now = console_size();
        if (!(now == last)) {
          if (auto s = connection.send_terminal_resize(now.cols, now.rows); !s)
            return error_end(s.error());
          last = now;
        }
      }
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int ready = ::poll(&p, 1, 0);
      // SA_RESTART does not cover poll, so a resize can interrupt it; going round again handles
      // the flag at once.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0)
        return error_end(Error(std::string("WaitForSingleObject(stdin): ") + ::strerror(errno)));
      if (ready == 0) break;
      uint8_t key[4096];
      ssize_t n = ::read(STDIN_FILENO, key, sizeof key);
      if (n < 0 && errno == EINTR) continue;
      // In raw mode Ctrl-D arrives as an ordinary byte, so a read of 0 means the input itself is
      // gone.
      if (n <= 0)
        return error_end(Error(std::string("ReadConsoleInputW: ") +
                               (n == 0 ? "fim da entrada" : ::strerror(errno))));
      auto filtered = escape_filter(escape, {key, static_cast<size_t>(n)});
      if (filtered.disconnect) {
        end_line = "[desconectado pelo escape local]";
        break;
      }
      // Empty when the read held only a tilde that is still pending.
      if (!filtered.bytes.empty()) {
        if (auto s = connection.send_data_frames(filtered.bytes); !s) return error_end(s.error());
      }
    }
    if (!end_line.empty()) break;

    auto now = std::chrono::steady_clock::now();
    if (now - ping_at >= kPingInterval) {
      if (auto s = connection.send_ping(); !s) return error_end(s.error());
      ping_at = now;
    }
  }

  // Restored before the closing line is printed, since its bare newline relies on normal output
  // processing to return to column one.
  modes.restore();
  (void)write_stdout("\r\n" + end_line + "\n");
  connection.close_terminal();
  outcome.logon_reported = logon_reported;
  return outcome;
}

}  // namespace tarnhollow::terminal
