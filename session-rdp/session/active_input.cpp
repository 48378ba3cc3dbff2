#include "session-rdp/session/active_input.hpp"

#include "rdp/share.hpp"

namespace tarnhollow::session_rdp {

std::vector<rdp::input::Event> to_fast_path(std::span<const InputEvent> events,
                                            uint16_t server_input_flags) {
  namespace in = rdp::input;
  const bool hwheel = server_input_flags & rdp::share::INPUT_FLAG_MOUSE_HWHEEL;
  const bool mousex = server_input_flags & rdp::share::INPUT_FLAG_MOUSEX;
  std::vector<in::Event> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    const bool released = e.flags & FASTPATH_KBDFLAGS_RELEASE;
    switch (e.kind) {
      case InputEvent::Kind::Scancode:
        out.push_back(in::Scancode{uint8_t(e.code), bool(e.flags & FASTPATH_KBDFLAGS_EXTENDED),
                                   bool(e.flags & FASTPATH_KBDFLAGS_EXTENDED1), released});
        break;
      case InputEvent::Kind::Unicode:
        out.push_back(in::Unicode{e.code, released});
        break;
      case InputEvent::Kind::Mouse:
        if ((e.flags & in::PTRFLAGS_HWHEEL) && !hwheel) break;
        out.push_back(in::Mouse{e.flags, e.x, e.y});
        break;
      case InputEvent::Kind::MouseX:
        if (!mousex) break;
        out.push_back(in::MouseX{e.flags, e.x, e.y});
        break;
      case InputEvent::Kind::Sync:
        out.push_back(in::Sync{uint8_t(e.code)});
        break;
    }
  }
  return out;
}

}  // namespace tarnhollow::session_rdp
