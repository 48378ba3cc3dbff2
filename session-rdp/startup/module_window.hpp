// The session program's window runner: the window module, loaded once the session is to be
// shown (see session-rdp/modules.hpp).
#pragma once

#include "session-rdp/startup/session_main.hpp"

namespace tarnhollow::session_rdp {

class ModuleWindow final : public WindowRunner {
 public:
  // A module that does not load ends the start like a window that does not open: an error
  // line in the log and an error report to the launcher.
  uint8_t run_window(SessionStart start) override;
};

}  // namespace tarnhollow::session_rdp
