// Test driver: the session window exactly as the program runs it (window, chrome, session
// thread), started from a session start made here instead of one obtained from the service,
// so the end-to-end tests need only the gateway and an RDP server.
//
//   tarnhollow-window-probe --gateway URL --user NAME [--domain NAME] [--name TITLE]
//       [--kind rdp|app|terminal] [--icon FILE] [--layout HEX]
//
// --layout gives the keyboard layout id instead of reading it from the display, so that the
// window is the first to meet the display.
// Standard input: the connection token and the password, one per line. The keyboard layout is
// taken as the program's start-up takes it. Log lines go to the data folder's log, reply lines
// to standard output, as with the program; the exit code is the window's.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "base/secret.hpp"
#include "core/config.hpp"
#include "session-rdp/chrome/keyboard_layout.hpp"
#include "session-rdp/startup/session_main.hpp"
#include "session-rdp/tools/probe.hpp"
#include "session-rdp/window/logon_answer.hpp"
#include "session-rdp/window/sdl_window.hpp"

namespace th = tarnhollow;
namespace sr = tarnhollow::session_rdp;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string gateway, user, domain;
  th::WindowIdentity identity;
  std::optional<uint32_t> given_layout;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--gateway") {
      gateway = value();
    } else if (a == "--user") {
      user = value();
    } else if (a == "--domain") {
      domain = value();
    } else if (a == "--name") {
      identity.name = value();
    } else if (a == "--kind") {
      const std::string k = value();
      identity.kind = k == "app"        ? th::api::AccessKind::App
                      : k == "terminal" ? th::api::AccessKind::Terminal
                                        : th::api::AccessKind::Desktop;
    } else if (a == "--layout") {
      given_layout = uint32_t(std::stoul(value(), nullptr, 16));
    } else if (a == "--icon") {
      std::ifstream in(value(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      identity.icon = th::base64::encode(std::string_view(bytes));
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  auto secrets = sr::probe::read_secrets();

  sr::init_logging();
  // Nobody answers here: the logon report of an accepted logon fails, which the window allows.
  auto config = th::config::new_("http://127.0.0.1:1", "http://127.0.0.1:1/realms/probe");
  if (!config) {
    std::cerr << config.error().chain() << "\n";
    return 2;
  }
  sr::SessionStart start;
  start.context = std::make_shared<sr::LogonContext>(
      std::move(*config), "acme", "desk-01", std::nullopt, std::move(identity),
      th::SecretString("probe-access-token"), std::nullopt);
  start.gateway_address = gateway;
  start.connection_token = std::move(secrets.token);
  start.credential.username = user;
  start.credential.domain = domain;
  start.credential.password = std::move(secrets.password);
  // As the program's start: a display that does not answer the layout read ends it.
  auto layout = given_layout ? th::Result<uint32_t>(*given_layout)
                             : th::session_rdp::chrome::sync_keyboard_layout();
  if (!layout) {
    sr::write_error_reply(layout.error().chain());
    return 1;
  }
  start.keyboard_layout = *layout;
  sr::SdlWindow window;
  return window.run_window(std::move(start));
}
