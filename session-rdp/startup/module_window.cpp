#include "session-rdp/startup/module_window.hpp"

#include <thread>

#include "base/http.hpp"
#include "base/log.hpp"
#include "session-rdp/modules.hpp"
#include "session-rdp/startup/logon_context.hpp"
#include "session-rdp/startup/reply.hpp"
#include "session-rdp/startup/start_signals.hpp"

namespace tarnhollow::session_rdp {
namespace {

Result<void*> load_window_entry() {
  return modules::entry(modules::WINDOW_MODULE, modules::RUN_WINDOW_ENTRY);
}

// The HTTP library first: the start's first request waits for it, and one program loads one
// library at a time.
Result<void*> load_http_then_window() {
  http::warm_up();
  return load_window_entry();
}

}  // namespace

ModuleWindow::~ModuleWindow() {
  if (loading_) loading_->wait_for(kLoadWait);
}

void ModuleWindow::prepare() {
  if (loading_) return;
  // A packaged task on a detached thread: its future never blocks in a destructor, so a load
  // that hangs costs the bounded wait and not the process.
  std::packaged_task<Result<void*>()> task(load_http_then_window);
  loading_ = task.get_future().share();
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: run_window loads the module itself.
    loading_.reset();
  }
}

uint8_t ModuleWindow::run_window(SessionStart start) {
  std::optional<Result<void*>> run;
  if (!loading_) {
    run = load_window_entry();
  } else if (loading_->wait_for(kLoadWait) == std::future_status::ready) {
    run = loading_->get();
  } else {
    run = Result<void*>(fail(std::string(modules::WINDOW_MODULE) + " não carregou a tempo"));
  }
  if (!*run) {
    start_signals::settle();
    const std::string message = "sem janela: " + run->error().message();
    log::error(PROGRAM_LOG_TARGET, message);
    Reply reply;
    reply.logon = "error";
    reply.message = message;
    print_json_line(reply);
    return 1;
  }
  log::info(PROGRAM_LOG_TARGET, "módulo da janela carregado");
  // The window hears the close signals from here on.
  start_signals::hand_over();
  return reinterpret_cast<modules::RunWindow>(**run)(&start, &log::write);
}

}  // namespace tarnhollow::session_rdp
