#include "session-rdp/window/sdl_window.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "core/chosen_language.hpp"
#include "core/i18n.hpp"
#include "core/state.hpp"
#include "session-rdp/chrome/identity.hpp"
#include "session-rdp/clipboard/channel.hpp"
#include "session-rdp/command_queue.hpp"
#include "session-rdp/printing/job_loader.hpp"
#include "session-rdp/printing/printer_channel.hpp"
#include "session-rdp/session/desktop_gate.hpp"
#include "session-rdp/session/run.hpp"
#include "session-rdp/session/supervisor.hpp"
#include "session-rdp/window/connection_params.hpp"
#include "session-rdp/window/display_guard.hpp"
#include "session-rdp/window/display_watch.hpp"
#include "session-rdp/window/input_translator.hpp"
#include "session-rdp/window/logon_answer.hpp"
#include "session-rdp/window/presenter.hpp"
#include "session-rdp/window/session_deps.hpp"
#include "session-rdp/window/view.hpp"
#include "session-rdp/window/window_chrome.hpp"
#include "session-rdp/window/x11_startup.hpp"
#include "session-rdp/window/x11_title.hpp"

namespace tarnhollow::session_rdp {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::window";
constexpr char SESSION_LOG_TARGET[] = "tarnhollow_session_rdp::session";
// How long a close may take before the window stops waiting for the session: the session
// bounds its own close at 3 seconds; this is the window's bound at exit.
constexpr auto CLOSE_WAIT = std::chrono::seconds(6);
// How long the window manager may take to map the window.
constexpr auto MAP_WAIT = std::chrono::seconds(10);
// How long the X server may take to answer the window thread; and how long the window goes
// without asking it anything, so that a server that stopped under a quiet session is noticed
// too.
constexpr auto DISPLAY_ANSWER = std::chrono::seconds(5);
constexpr auto DISPLAY_PROBE = std::chrono::seconds(5);

// Wakes the window's loop from any thread, and from a signal handler: an eventfd the loop
// waits on beside the X connection. Nothing here touches the display, so no thread other than
// the window's ever writes to the X server through SDL.
class LoopWake {
 public:
  LoopWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LoopWake() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;
  int fd() const { return fd_; }
  void wake() const {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void clear() const {
    uint64_t n = 0;
    (void)!::read(fd_, &n, sizeof n);
  }

 private:
  int fd_;
};

// The event loop's inbox: any thread posts, the loop drains on the main thread. A post wakes
// the loop; once the loop has ended posts fail.
class Mailbox final : public EventProxy {
 public:
  explicit Mailbox(std::shared_ptr<const LoopWake> wake) : wake_(std::move(wake)) {}
  bool post(UserEvent event) override {
    {
      std::lock_guard guard(lock_);
      if (closed_) return false;
      queue_.push_back(std::move(event));
    }
    wake_->wake();
    return true;
  }
  std::deque<UserEvent> take() {
    std::lock_guard guard(lock_);
    return std::exchange(queue_, {});
  }
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    queue_.clear();
  }
  const LoopWake& wake() const { return *wake_; }

 private:
  std::mutex lock_;
  std::deque<UserEvent> queue_;
  bool closed_ = false;
  const std::shared_ptr<const LoopWake> wake_;
};

// SIGTERM, SIGINT and SIGHUP close the session as the person closing the window does; the
// handler only counts and wakes the loop.
std::atomic<int> g_wake_fd{-1};
volatile std::sig_atomic_t g_signals = 0;
volatile std::sig_atomic_t g_last_signal = 0;

extern "C" void on_close_signal(int signal) {
  g_signals = g_signals + 1;
  g_last_signal = signal;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

void install_close_signals(int wake_fd) {
  g_wake_fd.store(wake_fd);
  struct sigaction action {};
  action.sa_handler = on_close_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigset_t close_signals;
  sigemptyset(&close_signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
    sigaddset(&close_signals, signal);
  }
  // The program's start holds them back until the window hears them; one sent meanwhile
  // arrives here now.
  ::pthread_sigmask(SIG_UNBLOCK, &close_signals, nullptr);
}

// The session thread's body: its own single-threaded runtime running the reconnect supervisor
// around the connection attempts. However the supervisor ends, the window hears of it: an
// error escaping it becomes an unclean SessionEnded with its text.
void session_thread(std::shared_ptr<Mailbox> proxy, std::shared_ptr<RemoteFrame> frame,
                    std::shared_ptr<CommandReceiver> commands,
                    std::shared_ptr<ConnectionParams> params, std::shared_ptr<LogonContext> context,
                    std::shared_ptr<std::atomic<bool>> done) {
  auto ended_by_error = [&proxy](const std::string& what) {
    const std::string text = "a sessão parou com um erro inesperado: " + what;
    log::error(SESSION_LOG_TARGET, text);
    (void)proxy->post(event::SessionEnded{false, text});
  };
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    (void)proxy->post(
        event::Outcome{LogonOutcome{LogonOutcome::Failed{std::string("runtime: ") + e.what()}}});
    commands.reset();
    done->store(true);
    return;
  }
  try {
    SupervisorDeps deps =
        session_deps(std::move(context), *params, proxy, frame, build_printer_channel);
    asio::co_spawn(*runtime,
                   supervise_session(*params, proxy, std::move(*commands), std::move(deps)),
                   [&ended_by_error](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       ended_by_error(e.what());
                     } catch (...) {
                       ended_by_error("erro desconhecido");
                     }
                   });
    runtime->run();
  } catch (const std::exception& e) {
    ended_by_error(e.what());
  } catch (...) {
    ended_by_error("erro desconhecido");
  }
  commands.reset();
  done->store(true);
}

bool wait_flag(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!flag.load()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

uint64_t ms_since(Clock::time_point start) {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class SessionWindow {
 public:
  SessionWindow(SessionStart start, std::shared_ptr<Mailbox> proxy, Language language,
                DisplayWatch& watch)
      : proxy_(std::move(proxy)), language_(language), context_(start.context), watch_(watch) {
    title_ = chrome::base_title(context_->identity().name);
    chrome_ = std::make_unique<WindowChrome>(title_, context_->identity(), language_);
    print_hooks_.before = [this] { chrome_->suspend_capture(true); };
    print_hooks_.after = [this] { chrome_->suspend_capture(false); };
    print_hooks_.closing = [this] { return close_waiting(); };
    auto [sender, receiver] = CommandQueue::create();
    sender_ = std::move(sender);
    receiver_ = std::make_shared<CommandReceiver>(std::move(receiver));
    params_ = std::make_shared<ConnectionParams>(connection_params(start));
    gate_ = std::make_shared<DesktopGate>();
    params_->desktop_gate = gate_;
    frame_ = std::make_shared<RemoteFrame>();
    file_transfer_ = start.file_transfer;
  }

  ~SessionWindow() {
    presenter_.release_cursor();
    // The session thread may outlive the window: it must not decode into a freed buffer.
    presenter_.release(*frame_);
    if (window_) SDL_DestroyWindow(window_);
  }

  // Starts the session thread: it opens the gateway, runs the RDCleanPath exchange and
  // network-level authentication while the window is made, and waits for the window's size
  // before the MCS connect.
  void start_session() {
    if (session_thread_.joinable()) return;
    session_done_ = std::make_shared<std::atomic<bool>>(false);
    session_thread_ = std::thread(session_thread, proxy_, frame_, std::exchange(receiver_, nullptr),
                                  std::exchange(params_, nullptr), context_, session_done_);
  }

  // No window could be made: the session thread, started before, is closed within the close
  // bound, and the window is left without running its loop.
  void abandon() {
    close_session_within_bound();
    exiting();
  }

  // From here on a lost display ends the program through the window's own end, the opening
  // of the display included: the launcher hears of the loss, and the session thread (started
  // before the display is opened) is closed within the close bound.
  void guard_display() {
    display_guard::set_end([this](const std::string& text) { end_after_display_loss(text); });
  }

  // Every pass of the loop talks to the display within the watch's bound; only the sleep
  // between passes is left out.
  uint8_t run() {
    start_session();
    guard_display();
    {
      DisplayWatch::Watched watched(watch_);
      resumed();
    }
    while (!quit_) {
      {
        DisplayWatch::Watched watched(watch_);
        SDL_Event e;
        while (!quit_ && SDL_PollEvent(&e)) handle(e);
        if (!quit_) take_user_events();
        if (!quit_) take_signals();
        if (!quit_ && display_guard::lost()) display_guard::end_now();
        if (!quit_ && display_guard::window_gone()) window_destroyed();
        if (!quit_) probe_display();
        if (!quit_) about_to_wait();
      }
      if (!quit_) wait(wait_timeout());
    }
    DisplayWatch::Watched watched(watch_);
    exiting();
    return exit_code_;
  }

  // Whether every thread of the window ended within its bound; when not, the program leaves
  // without running the process's exit handlers under threads that still run.
  bool threads_joined() const { return threads_joined_; }

 private:
  // Sleeps until the X connection or the loop's wake has something, or `timeout_ms` passed
  // (-1: no limit). SDL's own wait is not used: it wakes itself through a second X
  // connection, written from whichever thread posts.
  void wait(int timeout_ms) {
    Display* dpy = dpy_;
    if (dpy) {
      // A full connection buffer makes the flush wait for the server.
      DisplayWatch::Watched watched(watch_);
      XFlush(dpy);
      if (XEventsQueued(dpy, QueuedAlready) > 0) timeout_ms = 0;
    }
    if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0)
      timeout_ms = 0;
    pollfd fds[2] = {{proxy_->wake().fd(), POLLIN, 0},
                     {dpy ? ConnectionNumber(dpy) : -1, POLLIN, 0}};
    if (::poll(fds, dpy ? 2 : 1, timeout_ms) > 0 && (fds[0].revents & POLLIN))
      proxy_->wake().clear();
  }

  void take_user_events() {
    for (auto& u : proxy_->take()) {
      if (quit_) return;
      on_user_event(std::move(u));
    }
  }

  // A close signal is a close request; a second one while the session closes ends the loop.
  void take_signals() {
    const int seen = g_signals;
    if (seen == signals_handled_) return;
    const bool first = signals_handled_ == 0;
    signals_handled_ = seen;
    const std::string number = std::to_string(int(g_last_signal));
    log::info(LOG_TARGET, "sinal recebido: fechando a sessão", {{"sinal", number}});
    if (first)
      close_requested();
    else
      end_loop();
  }

  // The display is gone or stopped answering: nothing can be drawn or asked of the person any
  // more. The launcher and the log get the text, the session closes its RDP connection within
  // the close bound, and the process ends with 1 without the exit handlers of the other
  // threads' libraries. Runs on the window thread, or on the watch's while the window thread
  // waits inside Xlib for good.
  void end_after_display_loss(const std::string& text) {
    watch_.stand_down();
    log::warn(LOG_TARGET, text);
    logon_.end_unanswered(text);
    (void)logon_.wait_report(std::chrono::seconds(3));
    close_session_within_bound();
  }

  // Another program destroyed the window: nothing can be shown any more. The launcher (if it
  // still waits) and the log get the text, and the session closes as the program leaves.
  void window_destroyed() {
    const std::string text = "sem janela: outro programa destruiu a janela";
    log::warn(LOG_TARGET, text);
    logon_.end_unanswered(text);
    exit_code_ = 1;
    end_loop();
  }

  // Asks the session to close (once) and waits for its thread until CLOSE_WAIT after that
  // request; a close already under way keeps its deadline.
  void close_session_within_bound() {
    if (!session_thread_.joinable() || session_done_->load()) return;
    if (!closing_since_) {
      if (!sender_.send(command::Close{})) return;
      closing_since_ = Clock::now();
    }
    const auto left =
        std::max(Clock::duration::zero(), *closing_since_ + CLOSE_WAIT - Clock::now());
    const bool finished =
        wait_flag(*session_done_, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    log::info(LOG_TARGET, "sessão fechada na saída do app",
              {{"fechada", finished ? "true" : "false"}});
  }

  // The window's X11 connection and id, asked of SDL once when the window is made (none on
  // another video driver).
  void take_x11_handles() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11) return;
    dpy_ = info.info.x11.display;
    xid_ = info.info.x11.window;
    display_guard::set_window(xid_);
  }

  // Maps the window and waits, bounded, until the X server says it is mapped, so that SDL's
  // show (which waits for the map without a limit) finds it done. A window manager that goes
  // away while it holds the map request would otherwise leave the program waiting for ever;
  // the request is repeated every second for a manager that came or went meanwhile. A close
  // signal ends the wait at once.
  enum class Shown { Yes, TimedOut, Closed };
  Shown show_window() {
    if (dpy_) {
      Display* dpy = dpy_;
      const Window xid = xid_;
      // Opened by a launcher on the user's behalf: the window manager reads the launch's
      // token and time when the window is mapped, to let it take the focus from the window
      // the user left. Started by hand, the window goes without, as any program does.
      if (const auto& note = take_startup_note()) apply_startup_note(dpy, xid, *note);
      const auto until = Clock::now() + MAP_WAIT;
      auto next_request = Clock::now();
      for (;;) {
        if (Clock::now() >= next_request) {
          XMapRaised(dpy, xid);
          next_request = Clock::now() + std::chrono::seconds(1);
        }
        XWindowAttributes attributes{};
        const Status got = XGetWindowAttributes(dpy, xid, &attributes);
        watch_.answered();
        if (got && attributes.map_state != IsUnmapped) break;
        if (g_signals != signals_handled_) return Shown::Closed;
        if (Clock::now() >= until) return Shown::TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    SDL_ShowWindow(window_);
    return Shown::Yes;
  }

  void resumed() {
    window_ =
        SDL_CreateWindow(title_.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1280,
                         800, SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
    if (!window_) {
      log::warn(LOG_TARGET, "SDL_CreateWindow falhou", {{"sdl", SDL_GetError()}});
      on_logon_outcome(
          LogonOutcome{LogonOutcome::Failed{"sem janela: o display não criou a janela"}});
      return;
    }
    if (!SDL_GetWindowSurface(window_)) {
      log::warn(LOG_TARGET, "SDL_GetWindowSurface falhou", {{"sdl", SDL_GetError()}});
      on_logon_outcome(
          LogonOutcome{LogonOutcome::Failed{"sem janela: não foi possível desenhar na janela"}});
      return;
    }
    take_x11_handles();
    // Created hidden: the identity has to be in place before the window is mapped (the icon
    // may follow: it is not worth holding the window back for).
    chrome_->set_identity(window_);
    switch (show_window()) {
      case Shown::Yes:
        break;
      case Shown::TimedOut:
        on_logon_outcome(LogonOutcome{
            LogonOutcome::Failed{"sem janela: o display não mostrou a janela a tempo"}});
        return;
      case Shown::Closed:
        log::info(LOG_TARGET, "sinal recebido antes de a janela aparecer: fechando a sessão",
                  {{"sinal", std::to_string(int(g_last_signal))}});
        on_logon_outcome(
            LogonOutcome{LogonOutcome::Failed{"a janela foi fechada antes de aparecer na tela"}});
        return;
    }
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(window_, &pw, &ph);
    auto first = normalize_desktop_size(uint32_t(std::max(pw, 1)), uint32_t(std::max(ph, 1)));
    resize_.set_last_requested(first);
    scale_ = current_scale();
    const std::string w = std::to_string(first.width), h = std::to_string(first.height),
                      s = std::to_string(scale_);
    log::info(LOG_TARGET, "conectando", {{"width", w}, {"height", h}, {"scale", s}});
    gate_->open(
        WindowTerms{uint16_t(first.width), uint16_t(first.height), scale_, start_clipboard()});
    gate_opened_ = true;
    request_redraw();

    chrome_->mount_toolbar(window_, proxy_->wake().fd());
  }

  // The local clipboard lives as long as the window; the session thread gets the factory of
  // its channel. Without it the session runs without a clipboard channel.
  ClipboardChannelFactory start_clipboard() {
    auto started = clipboard::start_clipboard(sender_, file_transfer_);
    if (!started) return {};
    clipboard_ = std::move(started->first);
    auto factory = std::make_shared<clipboard::ClipboardBackendFactory>(std::move(started->second));
    return [factory] { return factory->build_channel(); };
  }

  uint32_t current_scale() const {
    int w = 0, h = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(window_, &w, &h);
    SDL_GetWindowSizeInPixels(window_, &pw, &ph);
    return w > 0 ? scale_percent(double(pw) / double(w)) : 100;
  }

  // Asks the display for an answer when nothing was asked of it for a while: a server that
  // stopped under a quiet session is then found within the watch's bound as well.
  void probe_display() {
    if (!dpy_) return;
    const auto now = Clock::now();
    if (now - last_probe_ < DISPLAY_PROBE) return;
    XSync(dpy_, False);
    last_probe_ = now;
  }

  // The local lock keys, for the remote side to take over: when the session becomes active
  // and whenever the window gets the focus (the person may have changed them elsewhere).
  void send_lock_keys() {
    bool caps = false, num = false, scroll = false;
    XkbStateRec state{};
    if (dpy_ && XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success) {
      caps = state.locked_mods & LockMask;
      num = state.locked_mods & XkbKeysymToModifiers(dpy_, XK_Num_Lock);
      // Scroll Lock is seldom a modifier; its indicator says whether it is on.
      if (!scroll_lock_atom_) scroll_lock_atom_ = XInternAtom(dpy_, "Scroll Lock", False);
      Bool on = False;
      if (XkbGetNamedIndicator(dpy_, scroll_lock_atom_, nullptr, &on, nullptr, nullptr))
        scroll = on;
    } else {
      const SDL_Keymod mods = SDL_GetModState();
      caps = mods & KMOD_CAPS;
      num = mods & KMOD_NUM;
      scroll = mods & KMOD_SCROLL;
    }
    send_input(input_.lock_keys(caps, num, scroll));
  }

  int wait_timeout() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](std::optional<Clock::time_point> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (dpy_) consider(last_probe_ + DISPLAY_PROBE);
    if (notice_.text) consider(notice_.ends);
    if (closing_since_) consider(*closing_since_ + CLOSE_WAIT);
    consider(resize_.deadline());
    consider(chrome_->deadline());
    if (redraw_) return 0;
    if (!next) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return int(std::clamp<long long>(ms + 1, 0, 60000));
  }

  void request_redraw() { redraw_ = true; }
  void end_loop() { quit_ = true; }

  void send_input(std::vector<rdp::input::Event> events) {
    if (events.empty()) return;
    (void)sender_.send(command::Input{std::move(events)});
  }

  // --- window events ---

  void handle(const SDL_Event& e) {
    switch (e.type) {
      case SDL_SYSWMEVENT:
        on_x_event(*e.syswm.msg);
        break;
      case SDL_QUIT:
        close_requested();
        break;
      case SDL_WINDOWEVENT:
        on_window_event(e.window);
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        on_key(e.key);
        break;
      case SDL_MOUSEMOTION:
        pointer_moved(e.motion.x, e.motion.y);
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        send_input(input_.button(e.button));
        break;
      case SDL_MOUSEWHEEL:
        send_input(input_.wheel(e.wheel));
        break;
      default:
        break;
    }
  }

  // The window manager may take the window out of full screen on its own; SDL does not follow,
  // the keyboard capture and the full-screen toggle must.
  void on_x_event(const SDL_SysWMmsg& msg) {
    if (msg.subsystem != SDL_SYSWM_X11) return;
    const XEvent& x = msg.msg.x11.event;
    if (x.type != PropertyNotify) return;
    if (chrome_->window_state_changed(x.xproperty.window, x.xproperty.atom)) {
      log::info(LOG_TARGET, "o gerenciador de janelas tirou a janela da tela cheia");
      SDL_SetWindowFullscreen(window_, 0);
      chrome_->fullscreen_changed();
    }
  }

  void on_window_event(const SDL_WindowEvent& w) {
    switch (w.event) {
      case SDL_WINDOWEVENT_SIZE_CHANGED:
        handle_resize();
        chrome_->resized();
        break;
      case SDL_WINDOWEVENT_MAXIMIZED:
        // Maximising means full screen for a session window.
        (void)proxy_->post(event::ToggleFullscreen{});
        break;
      case SDL_WINDOWEVENT_FOCUS_GAINED:
        chrome_->focus_changed();
        send_lock_keys();
        break;
      case SDL_WINDOWEVENT_EXPOSED:
        presenter_.redraw_all();
        request_redraw();
        break;
      case SDL_WINDOWEVENT_CLOSE:
        close_requested();
        break;
      case SDL_WINDOWEVENT_FOCUS_LOST:
        chrome_->focus_changed();
        send_input(input_.release_all());
        break;
      case SDL_WINDOWEVENT_LEAVE:
        if (chrome_->pointer_left()) request_redraw();
        break;
      default:
        break;
    }
  }

  void handle_resize() {
    presenter_.resized();
    request_redraw();
    if (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) return;
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(window_, &pw, &ph);
    if (pw <= 0 || ph <= 0) return;
    resize_.resized(Clock::now(), uint32_t(pw), uint32_t(ph));
  }

  // The window stays until the session has ended, at most CLOSE_WAIT; a second request does
  // not restart that wait.
  void close_requested() {
    if (session_active_ && session_thread_.joinable() && !session_done_->load()) {
      if (closing_since_) return;
      if (sender_.send(command::Close{})) {
        closing_since_ = Clock::now();
        return;
      }
    }
    end_loop();
  }

  void toggle_fullscreen() {
    bool full = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP;
    SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    chrome_->fullscreen_changed();
  }

  void on_key(const SDL_KeyboardEvent& k) {
    auto key = input_.key(k);
    switch (key.shortcut) {
      case InputTranslator::Shortcut::ToggleFullscreen:
        toggle_fullscreen();
        break;
      case InputTranslator::Shortcut::RevealToolbar:
        if (chrome_->reveal()) request_redraw();
        break;
      case InputTranslator::Shortcut::NoShortcut:
        break;
    }
    send_input(std::move(key.events));
  }

  void pointer_moved(double x, double y) {
    if (chrome_->pointer(x, y)) request_redraw();
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    send_input(input_.pointer_moved(x, y, w, h));
  }

  // --- user events ---

  void on_user_event(UserEvent u) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, event::Outcome>) {
            on_logon_outcome(std::move(v.outcome));
          } else if constexpr (std::is_same_v<T, event::FrameReady>) {
            if (!first_frame_) {
              first_frame_ = ms_since(start_);
              const std::string ms = std::to_string(*first_frame_);
              log::info(LOG_TARGET, "primeiro quadro", {{"ms", ms}});
            }
            request_redraw();
          } else if constexpr (std::is_same_v<T, event::DesktopSize>) {
            on_desktop_size(v.width, v.height);
          } else if constexpr (std::is_same_v<T, event::PointerDefault>) {
            presenter_.pointer_default();
          } else if constexpr (std::is_same_v<T, event::PointerHidden>) {
            presenter_.pointer_hidden();
          } else if constexpr (std::is_same_v<T, event::PointerBitmap>) {
            presenter_.pointer_image(v.image);
          } else if constexpr (std::is_same_v<T, event::CapturedKey>) {
            send_input(input_.captured_key(v.scancode, v.pressed == 1));
          } else if constexpr (std::is_same_v<T, event::PrintJob>) {
            print_job(std::move(v.bytes));
          } else if constexpr (std::is_same_v<T, event::Reconnecting>) {
            reconnecting_ = true;
            attempt_ = v.attempt;
            request_redraw();
          } else if constexpr (std::is_same_v<T, event::SessionEnded>) {
            on_session_ended(v.clean, std::move(v.text));
          } else if constexpr (std::is_same_v<T, event::ToggleFullscreen>) {
            if (!(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP)) {
              if (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(window_);
              toggle_fullscreen();
            }
          }
        },
        u);
  }

  // A close asked for and not handled yet (the loop is held by a print dialog): a signal, a
  // quit, or the window's close button. The events stay queued for the loop.
  bool close_waiting() {
    SDL_PumpEvents();
    if (closing_since_ || SDL_HasEvent(SDL_QUIT) || g_signals != signals_handled_) return true;
    SDL_Event events[64];
    const int n = SDL_PeepEvents(events, 64, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
    for (int i = 0; i < n; ++i)
      if (events[i].window.event == SDL_WINDOWEVENT_CLOSE) return true;
    return false;
  }

  // Holds the loop until printing ends; later events, more jobs included, wait. A close asked
  // for meanwhile takes the dialog away; jobs that waited behind it are then dropped.
  void print_job(std::vector<uint8_t> bytes) {
    const size_t size = bytes.size();
    if (close_waiting()) {
      log::info("tarnhollow_session_rdp::print",
                "trabalho de impressão descartado: a janela está fechando");
    } else {
      // The dialog waits for the person, as long as they take.
      DisplayWatch::Unwatched person(watch_);
      printing::print_job_in_module(xid_, std::move(bytes), print_hooks_);
      // GTK took over the connection-error handler when it started.
      display_guard::install();
    }
    print_job_done(size);
  }

  void on_desktop_size(uint16_t width, uint16_t height) {
    const bool was_reconnecting = std::exchange(reconnecting_, false);
    const DesktopSize2 last = resize_.last_requested();
    if (was_reconnecting && DesktopSize2{width, height} != last) {
      const std::string w = std::to_string(last.width), h = std::to_string(last.height),
                        s = std::to_string(scale_);
      log::info(LOG_TARGET, "resize reenviado depois da reconexão",
                {{"width", w}, {"height", h}, {"scale", s}});
      (void)sender_.send(command::Resize{last.width, last.height, scale_});
    }
    input_.set_remote_size(width, height);
    presenter_.redraw_all();
    // A new size comes with each activation of the session, the first one included.
    send_lock_keys();
  }

  // The launcher hears of every outcome. A refusal or a failure ends the window; a refusal
  // while reconnecting shows its notice first.
  void on_logon_outcome(LogonOutcome outcome) {
    {
      // A refusal is reported to the service from here, within the service's own bound.
      DisplayWatch::Unwatched service(watch_);
      logon_.answer(outcome);
    }
    if (std::holds_alternative<LogonOutcome::Accepted>(outcome.value)) return;
    session_active_ = false;
    if (reconnecting_ && std::holds_alternative<LogonOutcome::Rejected>(outcome.value))
      show_timed_notice(i18n::t(language_, "session.credentialRejected"));
    else
      end_loop();
  }

  void on_session_ended(bool clean, std::string text) {
    if (!clean && !logon_.answered()) {
      // The session ended before any logon outcome: the launcher still waits for its line.
      on_logon_outcome(LogonOutcome{LogonOutcome::Failed{
          text.empty() ? std::string("a sessão terminou sem conectar") : std::move(text)}});
      return;
    }
    session_active_ = false;
    if (clean) {
      exit_code_ = 0;
      end_loop();
      return;
    }
    exit_code_ = 1;
    if (reconnecting_)
      show_timed_notice(i18n::t(language_, "session.reconnectFailed"));
    else
      end_loop();
  }

  void show_timed_notice(std::string text) {
    reconnecting_ = false;
    (void)notice_.show(std::move(text), Clock::now());
    request_redraw();
  }

  // --- between batches of events ---

  void about_to_wait() {
    const auto now = Clock::now();
    if (notice_.expired(now)) {
      end_loop();
      return;
    }
    if (closing_since_ && now >= *closing_since_ + CLOSE_WAIT) {
      log::warn(LOG_TARGET, "a sessão não fechou a tempo; a janela fecha mesmo assim");
      end_loop();
      return;
    }
    update_status();
    const auto bar =
        chrome_->about_to_wait(notice_.text.has_value(), reconnecting_, last_status_, redraw_);
    if (bar.toggle_fullscreen) toggle_fullscreen();
    if (bar.minimise) SDL_MinimizeWindow(window_);
    if (bar.close) close_requested();
    if (quit_) return;
    if (auto size = resize_.due(now)) {
      scale_ = current_scale();
      const std::string w = std::to_string(size->width), h = std::to_string(size->height),
                        s = std::to_string(scale_);
      log::info(LOG_TARGET, "resize pedido", {{"width", w}, {"height", h}, {"scale", s}});
      (void)sender_.send(command::Resize{size->width, size->height, scale_});
    }
    if (redraw_) draw();
  }

  void update_status() {
    std::optional<std::string> status;
    if (notice_.text) {
      status = notice_.text;
    } else if (reconnecting_) {
      const std::string n = std::to_string(attempt_), total = std::to_string(RECONNECT_ATTEMPTS);
      status = i18n::translate(language_, "session.reconnecting", {{"n", n}, {"total", total}});
    }
    if (status_set_ && status == last_status_) return;
    const std::string title = window_title(title_, status);
    SDL_SetWindowTitle(window_, title.c_str());
    set_utf8_window_name(window_, title);
    last_status_ = std::move(status);
    status_set_ = true;
  }

  void draw() {
    redraw_ = false;
    if (!window_) return;
    if (presenter_.draw(window_, *frame_)) presented();
  }

  // The first picture of the session on the screen is the end of the wait for it.
  void presented() {
    if (first_frame_ && !first_present_logged_) {
      first_present_logged_ = true;
      log::info(LOG_TARGET, "primeiro quadro na tela", {{"ms", std::to_string(ms_since(start_))}});
    }
  }

  void exiting() {
    chrome_->teardown();
    // The waits for the other threads have bounds of their own.
    DisplayWatch::Unwatched threads(watch_);
    if (!logon_.wait_report(std::chrono::seconds(3))) threads_joined_ = false;
    logon_.drop_report();
    if (session_thread_.joinable()) {
      // A session whose window never settled its size still runs: it waits at the gate.
      if (session_active_ || closing_since_ || !gate_opened_) close_session_within_bound();
      if (session_done_->load()) {
        session_thread_.join();
      } else {
        session_thread_.detach();
        threads_joined_ = false;
      }
    }
    if (clipboard_ && !clipboard_->stop(std::chrono::seconds(1))) {
      log::warn(LOG_TARGET, "a área de transferência local não parou a tempo");
      threads_joined_ = false;
    }
  }

  std::shared_ptr<Mailbox> proxy_;
  Language language_;
  std::shared_ptr<LogonContext> context_;
  DisplayWatch& watch_;
  Clock::time_point last_probe_ = Clock::now();
  Atom scroll_lock_atom_ = None;
  std::string title_;
  CommandSender sender_ = CommandQueue::create().first;
  std::shared_ptr<CommandReceiver> receiver_;
  std::shared_ptr<ConnectionParams> params_;
  std::shared_ptr<DesktopGate> gate_;
  bool gate_opened_ = false;
  std::shared_ptr<RemoteFrame> frame_;
  bool file_transfer_ = false;
  std::shared_ptr<clipboard::LocalClipboard> clipboard_;
  SDL_Window* window_ = nullptr;
  Display* dpy_ = nullptr;
  Window xid_ = 0;
  std::unique_ptr<WindowChrome> chrome_;
  Presenter presenter_;
  InputTranslator input_;
  ResizeDebounce resize_;
  TimedNotice notice_;
  std::optional<std::string> last_status_;
  bool status_set_ = false;
  bool reconnecting_ = false;
  uint32_t attempt_ = 0;
  const Clock::time_point start_ = Clock::now();
  std::optional<uint64_t> first_frame_;
  bool first_present_logged_ = false;
  LogonAnswer logon_{context_, start_};
  // The full-screen keyboard capture lets go of the keyboard while a print dialog is up.
  printing::DialogHooks print_hooks_;
  std::thread session_thread_;
  std::shared_ptr<std::atomic<bool>> session_done_;
  uint32_t scale_ = 100;
  uint8_t exit_code_ = 1;
  bool threads_joined_ = true;
  // When the window sent Close; the window waits at most CLOSE_WAIT from then.
  std::optional<Clock::time_point> closing_since_;
  int signals_handled_ = 0;
  bool redraw_ = false;
  bool session_active_ = true;
  bool quit_ = false;
};

bool names_a_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// Why no window could be opened, in the person's words: SDL only says which drivers it tried,
// which goes to the log.
std::string no_display_text() {
  const char* x11 = std::getenv("DISPLAY");
  if (!names_a_display())
    return "nenhum display gráfico nesta sessão (DISPLAY e WAYLAND_DISPLAY vazios)";
  std::string text = "não foi possível abrir o display";
  if (x11 && *x11) text += std::string(" ") + x11;
  return text;
}

}  // namespace

uint8_t SdlWindow::run_window(SessionStart start) {
  // The window's pixels go to the X server as they are (shared memory where it can). Left to
  // itself the library routes them through a GL texture, which without a GPU means a software
  // rasteriser: several times the CPU time and memory for the same picture.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // A display the person sees, or none: without one SDL would fall back to its off-screen
  // driver and run the session in a window nobody can see. SDL_VIDEODRIVER still wins.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  // The program's own signal handling: SDL's would only queue a quit event.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  display_guard::install();
  auto wake = std::make_shared<const LoopWake>();
  install_close_signals(wake->fd());
  auto proxy = std::make_shared<Mailbox>(wake);
  state::Preferences preferences;
  if (auto loaded = state::load_preferences())
    preferences = *loaded;
  else
    log::warn(LOG_TARGET,
              "diretório de dados indisponível, preferências no padrão: " + loaded.error().chain());
  const Language language = i18n::resolve_language(preferences.language);
  uint8_t code = 1;
  bool joined = true;
  bool video = false;
  // Bounds every wait of this thread on the X server, from the opening of the display to its
  // closing: a display that stops answering ends the program as a lost one does.
  DisplayWatch watch(DISPLAY_ANSWER, [](const std::string& text) { display_guard::end_now(text); });
  {
    std::optional<SessionWindow> window;
    window.emplace(std::move(start), proxy, language, watch);
    // The connection starts while the display is opened and the window made; without a
    // display named there is nothing to wait for, and no connection is begun.
    if (names_a_display()) window->start_session();
    window->guard_display();
    int init = 0;
    {
      DisplayWatch::Watched watched(watch);
      init = SDL_Init(SDL_INIT_VIDEO);
    }
    if (init != 0) {
      const std::string message = "sem janela: " + no_display_text();
      log::error(LOG_TARGET, message, {{"sdl", SDL_GetError()}});
      write_error_reply(message);
      window->abandon();
    } else {
      video = true;
      log::info(LOG_TARGET, "vídeo iniciado");
      // SDL may have set a handler of its own while opening the display.
      display_guard::install();
      display_guard::set_waker([wake] { wake->wake(); });
      // The window manager's changes of _NET_WM_STATE arrive as raw X events.
      SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
      code = window->run();
    }
    display_guard::set_end(nullptr);
    joined = window->threads_joined();
    proxy->close();
    if (!joined) {
      // A thread still runs (a session that did not close in time, a report still under way):
      // the process ends here, without destroying what that thread may still use.
      log::info(LOG_TARGET, "saindo com trabalho em andamento", {{"código", std::to_string(code)}});
      std::fflush(nullptr);
      ::_exit(code);
    }
    // Destroying the window waits for the server as well.
    DisplayWatch::Watched watched(watch);
    window.reset();
  }
  if (video) {
    DisplayWatch::Watched watched(watch);
    SDL_Quit();
  }
  return code;
}

}  // namespace tarnhollow::session_rdp
