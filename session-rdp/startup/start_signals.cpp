#include "session-rdp/startup/start_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/startup/reply.hpp"

namespace tarnhollow::session_rdp::start_signals {

// The text the launcher gets for a close during the start.
constexpr char CLOSED_TEXT[] = "a sessão foi fechada antes de abrir a janela";

struct Guard::State {
  std::mutex lock;
  bool settled = false;
  bool handed_over = false;
  int signals = -1;  // signalfd
  int stop = -1;     // eventfd
  std::thread reader;
};

namespace {

std::mutex g_lock;
std::weak_ptr<Guard::State> g_current;

sigset_t close_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

void read_signals(const std::shared_ptr<Guard::State>& state) {
  for (;;) {
    pollfd fds[2] = {{state->signals, POLLIN, 0}, {state->stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(state->signals, &info, sizeof info) != sizeof info) continue;
    const int signal = int(info.ssi_signo);
    std::lock_guard hold(state->lock);
    if (state->handed_over) {
      // The window has it from here: sent again, it waits for the window's handler.
      ::kill(::getpid(), signal);
      return;
    }
    if (state->settled) continue;  // the start's own line is being written
    log::info(PROGRAM_LOG_TARGET, "sinal recebido durante o início: fechando a sessão",
              {{"sinal", std::to_string(signal)}});
    log::error(PROGRAM_LOG_TARGET, CLOSED_TEXT);
    Reply reply;
    reply.logon = "error";
    reply.message = CLOSED_TEXT;
    print_json_line(reply);
    log::shutdown();
    // The start's threads (a request to the service, the display read) are left where they
    // wait; the lock stays held so that the main thread writes nothing more.
    ::_exit(1);
  }
}

}  // namespace

Guard::Guard() : state_(std::make_shared<State>()) {
  const sigset_t set = close_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  state_->signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  state_->stop = ::eventfd(0, EFD_CLOEXEC);
  if (state_->signals < 0 || state_->stop < 0) {
    // Without the reading the signals end the program as they would by themselves.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  try {
    state_->reader = std::thread(read_signals, state_);
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  std::lock_guard hold(g_lock);
  g_current = state_;
}

Guard::~Guard() {
  {
    std::lock_guard hold(g_lock);
    g_current.reset();
  }
  if (state_->reader.joinable()) {
    const uint64_t one = 1;
    (void)!::write(state_->stop, &one, sizeof one);
    state_->reader.join();
  }
  if (state_->signals >= 0) ::close(state_->signals);
  if (state_->stop >= 0) ::close(state_->stop);
}

void settle() {
  std::shared_ptr<Guard::State> state;
  {
    std::lock_guard hold(g_lock);
    state = g_current.lock();
  }
  if (!state) return;
  std::lock_guard hold(state->lock);
  state->settled = true;
}

void hand_over() {
  std::shared_ptr<Guard::State> state;
  {
    std::lock_guard hold(g_lock);
    state = g_current.lock();
  }
  if (!state) return;
  {
    std::lock_guard hold(state->lock);
    state->handed_over = true;
  }
  const uint64_t one = 1;
  (void)!::write(state->stop, &one, sizeof one);
}

}  // namespace tarnhollow::session_rdp::start_signals
