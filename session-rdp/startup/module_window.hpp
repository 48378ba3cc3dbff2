// The session program's window runner: the window module, loaded while the start talks to the
// service (see session-rdp/modules.hpp).
#pragma once

#include <chrono>
#include <future>
#include <optional>

#include "session-rdp/startup/session_main.hpp"

namespace tarnhollow::session_rdp {

class ModuleWindow final : public WindowRunner {
 public:
  // How long run_window waits for the module that prepare began to load.
  static constexpr std::chrono::seconds kLoadWait{60};

  // Waits, within kLoadWait, for a load still under way: the process does not end while the
  // loader maps the module.
  ~ModuleWindow() override;
  // Loads the HTTP library and then the module on a thread of its own, beside the renewal and
  // the connection token.
  void prepare() override;
  // A module that does not load ends the start like a window that does not open: an error
  // line in the log and an error report to the launcher.
  uint8_t run_window(SessionStart start) override;

 private:
  std::optional<std::shared_future<Result<void*>>> loading_;
};

}  // namespace tarnhollow::session_rdp
