// The session window as a module of the session program: SDL, its audio stack and the icon
// renderer come with it, so the program starts without them.
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "session-rdp/modules.hpp"
#include "session-rdp/window/sdl_window.hpp"

extern "C" __attribute__((visibility("default"))) uint8_t thsession_run_window(
    tarnhollow::session_rdp::SessionStart* start, tarnhollow::log::Writer write) {
  static_assert(
      std::is_same_v<decltype(&thsession_run_window), tarnhollow::session_rdp::modules::RunWindow>);
  tarnhollow::log::write_through(write);
  tarnhollow::session_rdp::SdlWindow window;
  return window.run_window(std::move(*start));
}
