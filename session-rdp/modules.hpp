// The parts of the session program that bring large library stacks with them live in shared
// objects beside the program, loaded when first needed: the window (SDL with its audio stack)
// on a thread of its own while the start talks to the service,
// printing (GTK, poppler) on the first received job. The program itself starts without either,
// and a session that never prints never loads printing.
#pragma once

#include <cstdint>
#include <vector>

#include "base/log_through.hpp"
#include "base/result.hpp"

namespace tarnhollow::session_rdp {
struct SessionStart;
}
namespace tarnhollow::session_rdp::printing {
struct DialogHooks;
}

namespace tarnhollow::session_rdp::modules {

inline constexpr char WINDOW_MODULE[] = "libtarnhollow-session-window.so";
inline constexpr char PRINT_MODULE[] = "libtarnhollow-session-print.so";

// The entries each module exports. A module carries its own copy of the base code; `write`
// is the loading program's log writer, through which the module logs.
using RunWindow = uint8_t (*)(SessionStart* start, log::Writer write);
inline constexpr char RUN_WINDOW_ENTRY[] = "thsession_run_window";
using PrintJob = void (*)(unsigned long window, std::vector<uint8_t>* bytes,
                          const printing::DialogHooks* hooks, log::Writer write);
inline constexpr char PRINT_JOB_ENTRY[] = "thsession_print_job";

// `symbol` of the module `file` in the folder of the running program (never a search of the
// library path), loaded on the first call and kept for the life of the process. Fails with
// "<path> não carregou: <loader's reason>" or "<symbol> ausente em <path>".
Result<void*> entry(const char* file, const char* symbol);

}  // namespace tarnhollow::session_rdp::modules
