/*
 * Resolves the print module's entry by name, then hands it the job through a plain function
 * pointer.
 */
#include "session-rdp/printing/job_loader.hpp"

#include "base/log.hpp"
#include "session-rdp/modules.hpp"
#include "session-rdp/printing/print_job.hpp"

namespace tarnhollow::session_rdp::printing {

void print_job_in_module(unsigned long window, std::vector<uint8_t> bytes,
                         const DialogHooks& hooks) {
  namespace modules = session_rdp::modules;
  auto print = modules::entry(modules::PRINT_MODULE, modules::PRINT_JOB_ENTRY);
  if (!print) {
    log::warn(PRINT_LOG_TARGET, "impressão: " + print.error().message());
    return;
  }
  // The entry moves the job out of `bytes`, so nothing may read it afterwards.
  reinterpret_cast<modules::PrintJob>(*print)(window, &bytes, &hooks, &log::write);
}

}  // namespace tarnhollow::session_rdp::printing
