// The session window: one SDL window on the main thread showing the remote desktop, with the
// session thread running the connection.
#pragma once

#include "session-rdp/startup/session_main.hpp"

namespace tarnhollow::session_rdp {

class SdlWindow final : public WindowRunner {
 public:
  uint8_t run_window(SessionStart start) override;
};

}  // namespace tarnhollow::session_rdp
