// What the window settles only once it is on screen: the desktop size and scale the
// connection asks for and the clipboard channel. The session thread opens the gateway and runs
// the RDCleanPath exchange and network-level authentication while the window is still being
// made, and waits here just before the MCS connect, the first message that carries the size.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "session-rdp/session/connect.hpp"

namespace tarnhollow::session_rdp {

struct WindowTerms {
  uint16_t desktop_width = 1024;
  uint16_t desktop_height = 768;
  uint32_t desktop_scale_factor = 100;
  // Empty when the window has no clipboard.
  ClipboardChannelFactory clipboard;
};

class DesktopGate {
 public:
  DesktopGate();
  ~DesktopGate();
  DesktopGate(const DesktopGate&) = delete;
  DesktopGate& operator=(const DesktopGate&) = delete;

  // From any thread; the first call counts, later ones are ignored.
  void open(WindowTerms terms);
  // The terms once open (at once when already open). Raced against a close and the logon's
  // limit; a cancelled wait gives none.
  boost::asio::awaitable<std::optional<WindowTerms>> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnhollow::session_rdp
