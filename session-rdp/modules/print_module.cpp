// Printing as a module of the session window: GTK and poppler are loaded with the first job.
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "session-rdp/modules.hpp"
#include "session-rdp/printing/window_print.hpp"

extern "C" __attribute__((visibility("default"))) void thsession_print_job(
    unsigned long window, std::vector<uint8_t>* bytes,
    const tarnhollow::session_rdp::printing::DialogHooks* hooks, tarnhollow::log::Writer write) {
  static_assert(
      std::is_same_v<decltype(&thsession_print_job), tarnhollow::session_rdp::modules::PrintJob>);
  tarnhollow::log::write_through(write);
  tarnhollow::session_rdp::printing::print_received_job(window, std::move(*bytes), *hooks);
}
