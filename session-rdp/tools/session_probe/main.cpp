// Test driver of one connection attempt as the session window runs it (connect_and_run): a
// window stand-in records the posted events, draws nothing and can ask to close.
//
//   tarnhollow-session-probe --gateway URL --user NAME [--domain NAME] [--reconnection]
//       [--gateway-limit-ms N] [--logon-limit-ms N] [--close-after-ms N] [--frame FILE]
//
// The connection token and the password are read from standard input, one per line. With
// --frame the window asks to close once every pixel of the desktop has been drawn, and the
// frame is written as a binary PPM. Output lines: "outcome: accepted|rejected|failed|none",
// "message: ..." (a failed outcome), "end: dropped|reported|closed|ended", "reason: ...".
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/secret.hpp"
#include "session-rdp/command_queue.hpp"
#include "session-rdp/session/run.hpp"
#include "session-rdp/tools/probe.hpp"

namespace th = tarnhollow;
namespace sr = tarnhollow::session_rdp;
namespace asio = boost::asio;

namespace {

// Stands in for the window: keeps the outcome and, with a frame file, counts the pixels drawn
// and asks to close once all of them were.
struct Window : sr::EventProxy {
  std::mutex lock;
  std::string outcome = "none";
  std::string message;
  std::shared_ptr<sr::RemoteFrame> frame;
  std::optional<sr::CommandSender> sender;
  bool want_frame = false;
  std::vector<uint8_t> covered;
  size_t left = 0;
  bool closing = false;

  bool post(sr::UserEvent e) override {
    std::lock_guard guard(lock);
    if (auto* o = std::get_if<sr::event::Outcome>(&e)) {
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, sr::LogonOutcome::Accepted>) outcome = "accepted";
            if constexpr (std::is_same_v<T, sr::LogonOutcome::Rejected>) outcome = "rejected";
            if constexpr (std::is_same_v<T, sr::LogonOutcome::Failed>) {
              outcome = "failed";
              message = v.message;
            }
          },
          o->outcome.value);
    } else if (std::holds_alternative<sr::event::DesktopSize>(e)) {
      std::lock_guard f(frame->lock);
      covered.assign(size_t{frame->width} * frame->height, 0);
      left = covered.size();
    } else if (std::holds_alternative<sr::event::FrameReady>(e) && want_frame) {
      std::lock_guard f(frame->lock);
      for (const auto& r : frame->dirty)
        for (uint32_t y = r.top; y <= r.bottom && y < frame->height; ++y)
          for (uint32_t x = r.left; x <= r.right && x < frame->width; ++x) {
            auto& c = covered[size_t{y} * frame->width + x];
            if (!c) --left;
            c = 1;
          }
      frame->dirty.clear();
      if (left == 0 && !closing && sender) {
        closing = true;
        std::ofstream out(frame_file, std::ios::binary);
        out << "P6\n" << frame->width << " " << frame->height << "\n255\n";
        for (uint32_t y = 0; y < frame->height; ++y)
          for (uint32_t x = 0; x < frame->width; ++x) {
            const uint32_t p = frame->at(x, y);
            char rgb[3] = {char(p >> 16), char(p >> 8), char(p)};
            out.write(rgb, 3);
          }
        sender->send(sr::command::Close{});
      }
    }
    return true;
  }
  std::string frame_file;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string gateway, user, domain, frame_file;
  bool reconnection = false;
  long close_after = -1;
  sr::AttemptLimits limits;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--gateway")
      gateway = value();
    else if (a == "--user")
      user = value();
    else if (a == "--domain")
      domain = value();
    else if (a == "--reconnection")
      reconnection = true;
    else if (a == "--gateway-limit-ms")
      limits.gateway = std::chrono::milliseconds(std::stol(value()));
    else if (a == "--logon-limit-ms")
      limits.logon = std::chrono::milliseconds(std::stol(value()));
    else if (a == "--close-after-ms")
      close_after = std::stol(value());
    else if (a == "--frame")
      frame_file = value();
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (gateway.empty() || user.empty()) {
    std::cerr << "usage: tarnhollow-session-probe --gateway URL --user NAME ...\n";
    return 2;
  }
  sr::ConnectionParams params;
  params.proxy_address = gateway;
  {
    auto secrets = sr::probe::read_secrets();
    params.token = std::move(secrets.token);
    params.credential = {user, domain, std::move(secrets.password)};
  }

  auto window = std::make_shared<Window>();
  window->frame = std::make_shared<sr::RemoteFrame>();
  window->want_frame = !frame_file.empty();
  window->frame_file = frame_file;
  auto [sender, receiver] = sr::CommandQueue::create();
  window->sender = sender;

  // The window's own thread sends the timed close, as a person closing the window would.
  std::jthread closer;
  if (close_after >= 0) {
    closer = std::jthread([sender = sender, close_after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(close_after));
      sender.send(sr::command::Close{});
    });
  }

  sr::SessionEnd end;
  asio::io_context io(1);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        end = co_await sr::connect_and_run(params, window, window->frame, receiver, !reconnection,
                                           limits);
        std::lock_guard guard(window->lock);
        window->sender.reset();
      },
      asio::detached);
  io.run();

  std::lock_guard guard(window->lock);
  std::cout << "outcome: " << window->outcome << "\n";
  if (!window->message.empty()) std::cout << "message: " << window->message << "\n";
  sr::probe::print_end(end);
  return 0;
}
