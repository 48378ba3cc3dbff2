// The window's way to a received print job: through the print module, loaded with the first
// job (see session-rdp/modules.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "session-rdp/printing/window_print.hpp"

namespace tarnhollow::session_rdp::printing {

// print_received_job of the print module. A module that does not load drops the job with one
// WARN line "impressão: ...".
void print_job_in_module(unsigned long window, std::vector<uint8_t> bytes,
                         const DialogHooks& hooks);

}  // namespace tarnhollow::session_rdp::printing
