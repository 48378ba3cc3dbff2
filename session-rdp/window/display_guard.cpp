#include "session-rdp/window/display_guard.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace tarnhollow::session_rdp::display_guard {

namespace {

constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::window";

std::atomic<bool> g_lost{false};
std::atomic<bool> g_ending{false};
std::thread::id g_window_thread;
std::mutex g_lock;
std::function<void(const std::string&)> g_end;
std::function<void()> g_wake;
std::atomic<unsigned long> g_window{0};
std::atomic<bool> g_window_gone{false};
std::atomic<int> g_errors_logged{0};
// Enough to see what went wrong; a window gone under a running session gives one per request.
constexpr int ERRORS_LOGGED = 5;

// A thread that must not go on (it is inside Xlib on a dead connection) and must not exit the
// process either: it waits for the window thread's end.
[[noreturn]] void park() {
  for (;;) ::pause();
}

int on_io_error(Display*) {
  const bool first = !g_lost.exchange(true);
  if (first) log::warn(LOG_TARGET, "conexão com o display X perdida");
  if (std::this_thread::get_id() == g_window_thread) end_now();
  std::function<void()> wake;
  {
    std::lock_guard guard(g_lock);
    wake = g_wake;
  }
  if (wake) wake();
  park();
}

// A protocol error is not the end of the program (Xlib's own answer is exit() without a word):
// it is logged, and one about the session window itself means another program destroyed it.
int on_error(Display*, XErrorEvent* e) {
  const unsigned long window = g_window.load();
  if (window != 0 && e->resourceid == window &&
      (e->error_code == BadWindow || e->error_code == BadDrawable)) {
    if (!g_window_gone.exchange(true)) {
      std::function<void()> wake;
      {
        std::lock_guard guard(g_lock);
        wake = g_wake;
      }
      if (wake) wake();
    }
  }
  if (g_errors_logged.fetch_add(1) < ERRORS_LOGGED) {
    log::warn(LOG_TARGET, "erro do servidor X ignorado",
              {{"código", std::to_string(int(e->error_code))},
               {"pedido", std::to_string(int(e->request_code))},
               {"recurso", std::to_string(e->resourceid)}});
  }
  return 0;
}

}  // namespace

void install() {
  g_window_thread = std::this_thread::get_id();
  XSetIOErrorHandler(on_io_error);
  XSetErrorHandler(on_error);
}

void set_window(unsigned long window) {
  g_window.store(window);
}

bool window_gone() {
  return g_window_gone.load();
}

void set_end(std::function<void(const std::string&)> end) {
  std::lock_guard guard(g_lock);
  g_end = std::move(end);
}

void set_waker(std::function<void()> wake) {
  std::lock_guard guard(g_lock);
  g_wake = std::move(wake);
}

bool lost() {
  return g_lost.load();
}

const char LOST_TEXT[] = "sem janela: a conexão com o display X foi perdida";

void end_now(const std::string& text) {
  // A second loss seen while the end runs (it must not touch the display, but a library may)
  // ends at once.
  if (g_ending.exchange(true)) ::_exit(1);
  std::function<void(const std::string&)> end;
  {
    std::lock_guard guard(g_lock);
    end = g_end;
  }
  if (end)
    end(text);
  else
    log::warn(LOG_TARGET, text);
  ::_exit(1);
}

}  // namespace tarnhollow::session_rdp::display_guard
