// A process ended by a fatal signal (a bad access, an abort, the memory cap) leaves an entry in
// crash.txt as well: the signal, the time and the version.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnhollow::app {

// Installs the handler of SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL. Everything the handler
// needs (the file's path, the version, the time zone's offset) is prepared here; inside it, it
// only formats into its own stack and calls open(2), write(2) and close(2), then hands the
// signal to what handled it before (a sanitizer's report, else the default action, which ends
// the process). Nothing is installed when the path does not fit.
void install_crash_signal_log(const std::filesystem::path& crash_file, std::string_view version);

// An entry for the failure that ends the process has been written already: the abort that
// follows adds none.
void crash_entry_written();

}  // namespace tarnhollow::app
