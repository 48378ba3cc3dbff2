// Test driver of the session window with printing allowed (SDL window, session thread, printer
// channel, print dialog) without the service: the connection token and the password come from
// standard input, one per line, and the start the service would give is made here.
//
//   tarnhollow-print-probe --gateway URL --user NAME [--domain NAME] [--log FILE] [--no-printing]
//
// Writes the window's reply lines on standard output and exits with the window's exit code.
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "core/config.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/tools/probe.hpp"
#include "session-rdp/window/sdl_window.hpp"

namespace th = tarnhollow;
namespace sr = tarnhollow::session_rdp;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string gateway, user, domain, log_file;
  bool printing = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--gateway") {
      gateway = value();
    } else if (a == "--user") {
      user = value();
    } else if (a == "--domain") {
      domain = value();
    } else if (a == "--log") {
      log_file = value();
    } else if (a == "--no-printing") {
      printing = false;
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (gateway.empty() || user.empty()) {
    std::cerr << "usage: tarnhollow-print-probe --gateway URL --user NAME ...\n";
    return 2;
  }
  if (!log_file.empty()) th::log::init(log_file);
  // The logon report goes nowhere: nothing listens on port 1.
  auto config = th::config::new_("http://127.0.0.1:1", "http://127.0.0.1:1/realms/probe");
  if (!config) {
    std::cerr << config.error().chain() << "\n";
    return 2;
  }
  sr::SessionStart start;
  start.context =
      std::make_shared<sr::LogonContext>(*config, "probe", "probe", std::nullopt,
                                         th::WindowIdentity{}, th::SecretString(), std::nullopt);
  start.gateway_address = gateway;
  {
    auto secrets = sr::probe::read_secrets();
    start.connection_token = std::move(secrets.token);
    start.credential = {user, domain, std::move(secrets.password)};
  }
  start.printing = printing;
  sr::SdlWindow window;
  const uint8_t code = window.run_window(std::move(start));
  th::log::shutdown();
  return code;
}
