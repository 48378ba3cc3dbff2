// Test driver of the clipboard in a session: starts the local clipboard on $DISPLAY as the
// session window does, connects, and runs the active session until "close" (or the end of
// standard input). Prints "accepted" once the logon is, and "end: ..." at the end.
//
//   tarnhollow-clipboard-probe --gateway URL --user NAME [--log FILE] [--file-transfer]
// The connection token and the password are the first two lines of standard input.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "session-rdp/clipboard/channel.hpp"
#include "session-rdp/command_queue.hpp"
#include "session-rdp/session/run.hpp"
#include "session-rdp/tools/probe.hpp"

namespace th = tarnhollow;
namespace sr = tarnhollow::session_rdp;
namespace asio = boost::asio;

namespace {

struct Window : sr::EventProxy {
  std::mutex lock;
  bool post(sr::UserEvent e) override {
    if (auto* o = std::get_if<sr::event::Outcome>(&e)) {
      std::lock_guard guard(lock);
      if (std::holds_alternative<sr::LogonOutcome::Accepted>(o->outcome.value))
        std::cout << "accepted" << std::endl;
      else if (auto* f = std::get_if<sr::LogonOutcome::Failed>(&o->outcome.value))
        std::cout << "failed: " << f->message << std::endl;
      else
        std::cout << "rejected" << std::endl;
    }
    return true;
  }
  std::shared_ptr<sr::RemoteFrame> frame = std::make_shared<sr::RemoteFrame>();
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string gateway, user;
  bool file_transfer = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--gateway" && i + 1 < argc)
      gateway = argv[++i];
    else if (a == "--user" && i + 1 < argc)
      user = argv[++i];
    else if (a == "--log" && i + 1 < argc)
      th::log::init(argv[++i]);
    else if (a == "--file-transfer")
      file_transfer = true;
  }
  sr::ConnectionParams params;
  params.proxy_address = gateway;
  {
    auto secrets = sr::probe::read_secrets();
    params.token = std::move(secrets.token);
    params.credential = {user, "", std::move(secrets.password)};
  }
  auto window = std::make_shared<Window>();
  auto [sender, receiver] = sr::CommandQueue::create();
  auto started = sr::clipboard::start_clipboard(sender, file_transfer);
  if (!started) {
    std::cout << "no clipboard" << std::endl;
    return 1;
  }
  auto factory =
      std::make_shared<sr::clipboard::ClipboardBackendFactory>(std::move(started->second));
  params.clipboard = [factory] { return factory->build_channel(); };

  sr::SessionEnd end;
  std::jthread session([&, receiver = std::move(receiver)]() mutable {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          end = co_await sr::connect_and_run(params, window, window->frame, receiver, true);
        },
        asio::detached);
    io.run();
  });

  std::string line;
  while (std::getline(std::cin, line))
    if (line == "close") break;
  sender.send(sr::command::Close{});
  session.join();
  std::lock_guard guard(window->lock);
  sr::probe::print_end(end);
  th::log::shutdown();
  return 0;
}
