#include "session-rdp/startup/module_window.hpp"

#include "base/log.hpp"
#include "session-rdp/modules.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/startup/reply.hpp"

namespace tarnhollow::session_rdp {

uint8_t ModuleWindow::run_window(SessionStart start) {
  auto run = modules::entry(modules::WINDOW_MODULE, modules::RUN_WINDOW_ENTRY);
  if (!run) {
    const std::string message = "sem janela: " + run.error().message();
    log::error(PROGRAM_LOG_TARGET, message);
    Reply reply;
    reply.logon = "error";
    reply.message = message;
    print_json_line(reply);
    return 1;
  }
  log::info(PROGRAM_LOG_TARGET, "módulo da janela carregado");
  return reinterpret_cast<modules::RunWindow>(*run)(&start, &log::write);
}

}  // namespace tarnhollow::session_rdp
