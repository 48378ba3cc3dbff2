/*
 * Filters a batch of window events in place by the server's capability bits and returns the
 * survivors in their old order.
 */
#include "session-rdp/session/active_input.hpp"

#include <algorithm>
#include <variant>

#include "rdp/share.hpp"

namespace tarnhollow::session_rdp {

std::vector<rdp::input::Event> for_server(std::vector<rdp::input::Event> events,
                                          uint16_t server_input_flags) {
  namespace in = rdp::input;
  const bool hwheel = server_input_flags & rdp::share::INPUT_FLAG_MOUSE_HWHEEL;
  const bool mousex = server_input_flags & rdp::share::INPUT_FLAG_MOUSEX;
  std::erase_if(events, [&](const in::Event& e) {
    // Only a mouse event that carries PTRFLAGS_HWHEEL depends on hwheel; other mouse events stay.
    if (auto* m = std::get_if<in::Mouse>(&e)) return (m->flags & in::PTRFLAGS_HWHEEL) && !hwheel;
    return std::holds_alternative<in::MouseX>(e) && !mousex;
  });
  return events;
}

}  // namespace tarnhollow::session_rdp
