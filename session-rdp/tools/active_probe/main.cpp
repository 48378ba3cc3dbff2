// Test driver of an active session: connects as the session window does, then takes orders on
// standard input, one a line, and answers on standard output:
//   wait-frame                  until every pixel was drawn once: "frame"
//   wait-pixel X Y RRGGBB MS    until that pixel has that colour: "pixel ok" or "pixel RRGGBB"
//   move X Y | click X Y | key SCANCODE (hex)   input sent through the session
//   sdl-key N                   a press and release of the SDL scancode N, built as the window
//                               builds them (its key map and input state): "sent"
//   wheel H V                   a wheel turn of H and V lines, as the window sends it: "sent"
//   xbutton 1|2                 a press and release of the X1 or X2 button: "sent"
//   wait-pointer WHAT MS        until the pointer the session asked for is WHAT ("default",
//                               "hidden" or WxH of an image): "pointer" and the current one
//   resize W H [SCALE]          a Resize command: "sent"
//   wait-size W H MS            until the frame has that size: "size WxH" (the size it has)
//   wait-end MS                 until the session ended by itself: "ended" or "running"
//   close                       asks for the end; the probe prints "end: ..." and exits
//
//   reconnects                  the attempts the supervisor announced and the milliseconds from
//                               each announcement to its token reissue, that is its wait:
//                               "reconnecting 1,2,3 waits 1003,2010,4004"
//   wait-reconnecting N MS      until attempt N was announced: "reconnecting N" or "none"
//
//   tarnhollow-active-probe --gateway URL --user NAME [--domain NAME]
//                           [--supervise API_URL [--saved-credential ID]] [--log FILE]
// The connection token and the password are the first two lines of standard input. With
// --supervise the session runs under the reconnect supervisor, which asks the service at
// API_URL (bearer "test-token") for fresh tokens; at the close the probe prints
// "end: supervised clean=BOOL" and, when the supervisor asked for it, "credential_required".
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "core/config.hpp"
#include "core/session_launch.hpp"
#include "rdp/input.hpp"
#include "session-rdp/command_queue.hpp"
#include "session-rdp/session/run.hpp"
#include "session-rdp/session/supervisor.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/tools/probe.hpp"
#include "session-rdp/window/keymap.hpp"
#include "session-rdp/window/view.hpp"

namespace th = tarnhollow;
namespace sr = tarnhollow::session_rdp;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Window : sr::EventProxy {
  std::mutex lock;
  std::condition_variable changed;
  std::shared_ptr<sr::RemoteFrame> frame = std::make_shared<sr::RemoteFrame>();
  std::vector<uint8_t> covered;
  size_t left = 1;
  bool ended = false;
  std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> reconnects;
  std::vector<std::chrono::steady_clock::time_point> reissues;
  std::optional<bool> ended_clean;
  std::string pointer = "none";

  bool post(sr::UserEvent e) override {
    std::lock_guard guard(lock);
    if (std::holds_alternative<sr::event::PointerDefault>(e)) {
      pointer = "default";
    } else if (std::holds_alternative<sr::event::PointerHidden>(e)) {
      pointer = "hidden";
    } else if (auto* b = std::get_if<sr::event::PointerBitmap>(&e)) {
      pointer = b->image ? std::to_string(b->image->width) + "x" + std::to_string(b->image->height)
                         : "none";
    } else if (auto* r = std::get_if<sr::event::Reconnecting>(&e)) {
      reconnects.emplace_back(r->attempt, std::chrono::steady_clock::now());
    } else if (auto* s = std::get_if<sr::event::SessionEnded>(&e)) {
      ended_clean = s->clean;
    } else if (std::holds_alternative<sr::event::DesktopSize>(e)) {
      std::lock_guard f(frame->lock);
      covered.assign(size_t{frame->width} * frame->height, 0);
      left = covered.size();
    } else if (std::holds_alternative<sr::event::FrameReady>(e)) {
      std::lock_guard f(frame->lock);
      for (const auto& r : frame->dirty)
        for (uint32_t y = r.top; y <= r.bottom && y < frame->height; ++y)
          for (uint32_t x = r.left; x <= r.right && x < frame->width; ++x) {
            auto& c = covered[size_t{y} * frame->width + x];
            if (!c) --left;
            c = 1;
          }
      frame->dirty.clear();
    }
    changed.notify_all();
    return true;
  }
};

th::rdp::input::Event mouse(uint16_t flags, uint16_t x, uint16_t y) {
  return th::rdp::input::Mouse{flags, x, y};
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string gateway, user, domain, api_url, saved_credential, log_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--gateway")
      gateway = argv[i + 1];
    else if (a == "--user")
      user = argv[i + 1];
    else if (a == "--domain")
      domain = argv[i + 1];
    else if (a == "--supervise")
      api_url = argv[i + 1];
    else if (a == "--saved-credential")
      saved_credential = argv[i + 1];
    else if (a == "--log")
      log_file = argv[i + 1];
  }
  if (!log_file.empty()) th::log::init(log_file);
  sr::ConnectionParams params;
  params.proxy_address = gateway;
  {
    auto secrets = sr::probe::read_secrets();
    params.token = std::move(secrets.token);
    params.credential = {user, domain, std::move(secrets.password)};
  }
  auto window = std::make_shared<Window>();
  auto [sender, receiver] = sr::CommandQueue::create();
  sr::SessionEnd end;
  std::shared_ptr<sr::LogonContext> context;
  std::atomic<bool> credential_required = false;
  sr::SupervisorDeps deps;
  if (!api_url.empty()) {
    auto config = th::config::new_(api_url, "http://127.0.0.1:1/realms/tarnhollow");
    if (!config) {
      std::cerr << config.error().chain() << std::endl;
      return 2;
    }
    context = std::make_shared<sr::LogonContext>(
        std::move(*config), "acme", "desk-01", std::nullopt,
        th::build_window_identity(th::api::AccessKind::Desktop, "desk-01", nullptr),
        th::SecretString("test-token"),
        saved_credential.empty() ? std::nullopt : std::optional<std::string>(saved_credential));
    deps.connect = [&](bool first, sr::CommandReceiver& commands) {
      return sr::connect_and_run(params, window, window->frame, commands, first);
    };
    deps.has_saved_credential = [context] { return context->saved_credential_id().has_value(); };
    deps.reissue = [context, window]() -> th::Result<sr::ReissuedToken> {
      {
        std::lock_guard guard(window->lock);
        window->reissues.push_back(std::chrono::steady_clock::now());
      }
      auto token = sr::reissue_connection_token(*context);
      if (!token) return th::fail(std::move(token).error());
      return sr::ReissuedToken{std::move(token->token), std::move(token->proxy_address),
                               std::move(token->credential)};
    };
    deps.reply_credential_required = [&] { credential_required = true; };
  }
  std::jthread session([&, receiver = std::move(receiver)]() mutable {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (context)
            co_await sr::supervise_session(params, window, std::move(receiver), deps);
          else
            end = co_await sr::connect_and_run(params, window, window->frame, receiver, true);
        },
        asio::detached);
    io.run();
    std::lock_guard guard(window->lock);
    window->ended = true;
    window->changed.notify_all();
  });

  // The window's input state: its events go out as the window's would.
  sr::InputState input;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "wait-frame") {
      std::unique_lock guard(window->lock);
      window->changed.wait_for(guard, 30s, [&] { return window->left == 0 || window->ended; });
      std::cout << (window->left == 0 ? "frame" : "no frame") << std::endl;
    } else if (op == "wait-pixel") {
      unsigned x = 0, y = 0, ms = 0;
      std::string hex;
      in >> x >> y >> hex >> ms;
      const uint32_t want = uint32_t(std::stoul(hex, nullptr, 16));
      uint32_t got = 0;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      std::unique_lock guard(window->lock);
      for (;;) {
        {
          std::lock_guard f(window->frame->lock);
          if (x < window->frame->width && y < window->frame->height)
            got = window->frame->at(x, y) & 0xFFFFFF;
        }
        if (got == want || window->ended ||
            window->changed.wait_until(guard, deadline) == std::cv_status::timeout)
          break;
      }
      if (got == want) {
        std::cout << "pixel ok" << std::endl;
      } else {
        char text[16];
        std::snprintf(text, sizeof text, "%06x", got);
        std::cout << "pixel " << text << std::endl;
      }
    } else if (op == "move" || op == "click") {
      uint16_t x = 0, y = 0;
      in >> x >> y;
      namespace in_ = th::rdp::input;
      std::vector<th::rdp::input::Event> ev{mouse(in_::PTRFLAGS_MOVE, x, y)};
      if (op == "click") {
        ev.push_back(mouse(in_::PTRFLAGS_DOWN | in_::PTRFLAGS_BUTTON1, x, y));
        ev.push_back(mouse(in_::PTRFLAGS_BUTTON1, x, y));
      }
      sender.send(sr::command::Input{std::move(ev)});
      std::cout << "sent" << std::endl;
    } else if (op == "key") {
      std::string hex;
      in >> hex;
      auto code = uint8_t(std::stoul(hex, nullptr, 16));
      namespace in_ = th::rdp::input;
      sender.send(
          sr::command::Input{{in_::Scancode{code}, in_::Scancode{code, false, false, true}}});
      std::cout << "sent" << std::endl;
    } else if (op == "sdl-key") {
      int sdl = -1;
      in >> sdl;
      const uint16_t code = sr::set1_scancode(sdl);
      if (code == 0) {
        std::cout << "no key" << std::endl;
        continue;
      }
      auto ev = input.key(uint8_t(code & 0xFF), code >= 0xE000, true);
      auto up = input.key(uint8_t(code & 0xFF), code >= 0xE000, false);
      ev.insert(ev.end(), up.begin(), up.end());
      sender.send(sr::command::Input{std::move(ev)});
      std::cout << "sent" << std::endl;
    } else if (op == "wheel") {
      double h = 0, v = 0;
      in >> h >> v;
      sender.send(sr::command::Input{input.wheel(h * 100.0, v * 100.0)});
      std::cout << "sent" << std::endl;
    } else if (op == "xbutton") {
      int n = 0;
      in >> n;
      const auto b = n == 2 ? sr::Button::X2 : sr::Button::X1;
      auto ev = input.button(b, true);
      auto up = input.button(b, false);
      ev.insert(ev.end(), up.begin(), up.end());
      sender.send(sr::command::Input{std::move(ev)});
      std::cout << "sent" << std::endl;
    } else if (op == "wait-pointer") {
      std::string want;
      unsigned ms = 0;
      in >> want >> ms;
      std::unique_lock guard(window->lock);
      window->changed.wait_for(guard, std::chrono::milliseconds(ms),
                               [&] { return window->pointer == want || window->ended; });
      std::cout << "pointer " << window->pointer << std::endl;
    } else if (op == "resize") {
      uint32_t w = 0, h = 0, scale = 100;
      in >> w >> h;
      if (!(in >> scale)) scale = 100;
      sender.send(sr::command::Resize{w, h, scale});
      std::cout << "sent" << std::endl;
    } else if (op == "wait-size") {
      unsigned w = 0, h = 0, ms = 0;
      in >> w >> h >> ms;
      std::unique_lock guard(window->lock);
      auto size = [&] {
        std::lock_guard f(window->frame->lock);
        return std::pair<unsigned, unsigned>{window->frame->width, window->frame->height};
      };
      window->changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
        return size() == std::pair<unsigned, unsigned>{w, h} || window->ended;
      });
      auto [fw, fh] = size();
      std::cout << "size " << fw << "x" << fh << std::endl;
    } else if (op == "wait-end") {
      unsigned ms = 0;
      in >> ms;
      std::unique_lock guard(window->lock);
      window->changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return window->ended; });
      std::cout << (window->ended ? "ended" : "running") << std::endl;
    } else if (op == "reconnects") {
      std::lock_guard guard(window->lock);
      std::string attempts, waits;
      for (size_t i = 0; i < window->reconnects.size(); ++i) {
        attempts += (i ? "," : "") + std::to_string(window->reconnects[i].first);
        if (i < window->reissues.size())
          waits += (i ? "," : "") +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      window->reissues[i] - window->reconnects[i].second)
                                      .count());
      }
      std::cout << "reconnecting " << attempts << " waits " << waits << std::endl;
    } else if (op == "wait-reconnecting") {
      unsigned n = 0, ms = 0;
      in >> n >> ms;
      std::unique_lock guard(window->lock);
      auto seen = [&] {
        for (auto& r : window->reconnects)
          if (r.first == n) return true;
        return false;
      };
      window->changed.wait_for(guard, std::chrono::milliseconds(ms),
                               [&] { return seen() || window->ended; });
      std::cout << (seen() ? "reconnecting " + std::to_string(n) : std::string("none"))
                << std::endl;
    } else if (op == "close") {
      break;
    }
  }
  sender.send(sr::command::Close{});
  { auto drop = std::move(sender); }
  session.join();
  if (context) {
    std::cout << "end: supervised clean="
              << (window->ended_clean ? (*window->ended_clean ? "true" : "false") : "none")
              << std::endl;
    if (credential_required) std::cout << "credential_required" << std::endl;
    th::log::shutdown();
    return 0;
  }
  sr::probe::print_end(end);
  return 0;
}
