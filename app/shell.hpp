// The process shell's files in the data folder: the single-instance lock, the link hand-off,
// the crash log and the smoke log.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnhollow::app {

// Command-line switches: "--smoke" exactly, and the first argument that begins with
// "tarnhollow://".
struct Switches {
  bool smoke = false;
  std::optional<std::string> link;
};
Switches read_switches(int argc, char** argv);

// Takes the single-instance lock (an exclusive flock held until the process ends). False when
// another instance holds it. Throws std::system_error when the lock file cannot be opened.
bool acquire_single_instance();

// redirect-link.txt in the data folder.
std::filesystem::path redirect_signal_path();
// Second instance: writes the link (or nothing) as the whole hand-off file. Failures are
// ignored: the running instance then simply learns nothing.
void write_redirect_signal(std::string_view link);
// Whether the hand-off file was there, and its link when it held one. The file is read
// without following a symbolic link and deleted. Input/output failures give no link.
struct RedirectSignal {
  bool present = false;
  std::optional<std::string> link;
};
RedirectSignal take_redirect_signal(const std::filesystem::path& path);

// The current local time like 2026-12-14T22:19:10.1234567-03:00.
std::string round_trip_time();
// The failure's type, message and nested causes.
std::string describe(std::exception_ptr failure);
// Appends one entry (time, a space, the text, "\n") to crash.txt in the data folder.
void crash(std::string_view text);
void crash(std::exception_ptr failure);
// Appends the line and "\n" to smoke.txt in the data folder.
void append_smoke(std::string_view line);
// Milliseconds since the system created this process.
double ms_since_process_start();

// With TARNHOLLOW_SMOKE_TRACE set (to anything but empty), where the start-up's time goes: each
// mark is a line "trace <ms since start> <what>" on the standard error. Nothing otherwise.
bool smoke_trace_enabled();
void smoke_mark(std::string_view what);

}  // namespace tarnhollow::app
