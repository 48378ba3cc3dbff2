#include "session-rdp/messages.hpp"

#include <string>

#include "base/log.hpp"

namespace tarnhollow::session_rdp {

void report_desktop_size(RemoteFrame& frame, uint16_t width, uint16_t height, EventProxy& proxy) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  log::info("tarnhollow_session_rdp::session", "tamanho do desktop remoto",
            {{"width", w}, {"height", h}});
  {
    std::lock_guard guard(frame.lock);
    frame.width = width;
    frame.height = height;
    frame.pixels.assign(size_t{width} * height, 0);
    frame.dirty.clear();
    frame.full = true;
  }
  // A window that is gone no longer needs to know.
  (void)proxy.post(event::DesktopSize{width, height});
}

}  // namespace tarnhollow::session_rdp
