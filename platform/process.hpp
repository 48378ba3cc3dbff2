// Starting and watching other programs. The programs of the product find one another only in
// the folder of the running executable.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::platform {

// The canonical path of the running executable (for a library: of its host program).
Result<std::filesystem::path> current_exe();

// `name` in the folder of the running executable. Nothing checks that the file exists.
Result<std::filesystem::path> sibling_exe_path(std::string_view name);

struct SpawnOptions {
  // Path of the program; with `search_path`, a bare name is looked up in PATH.
  std::filesystem::path program;
  // Arguments after the program name; each value reaches the child unchanged.
  std::vector<std::string> args;
  bool search_path = false;
  bool pipe_stdin = false;   // else inherited
  bool pipe_stdout = false;  // else inherited
  bool null_stderr = false;  // else inherited
  // Start the child in a session of its own, so that it outlives its launcher and is not
  // reached by the launcher's terminal signals.
  bool new_session = false;
  // Variables set in the child's environment ("NAME=value"), over the launcher's own of the
  // same name; the rest of the environment is inherited.
  std::vector<std::string> env;
};

// A started process with the pipe ends the launcher still holds (-1 when none).
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int in, int out) : pid_(pid), stdin_(in), stdout_(out) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipe ends; the process is left running and not reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  // Hands over a pipe end; the caller closes it.
  int take_stdin();
  int take_stdout();
  void close_stdin();
  void close_stdout();
  // Gives up the process without waiting for it (its pipe ends are closed).
  pid_t release();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

Result<Child> spawn(const SpawnOptions& options);

// Writes all of `bytes` to a pipe whose reader may be gone. A host program may not ignore
// SIGPIPE, so the signal is held back on this thread while it writes and the one the write
// raised is consumed (one that was pending before stays): a broken pipe is an error value,
// never the end of the process.
Status write_to_pipe(int fd, std::string_view bytes);

// Waits for the child on a detached thread of its own, without a time-out, ignores its exit
// status, then closes every pipe end it still holds.
void child_waiter(Child child);

// The executable of every running process that can be read, in /proc order. A process whose
// executable is hidden (a non-dumpable program of the same user) is listed by the first
// argument it was started with, which may be a bare name. Fails when the process list itself
// cannot be read.
Result<std::vector<std::filesystem::path>> process_executables();

// Keeps the memory of this process out of core files and away from other processes of the
// same user (no ptrace attach, no /proc/<pid>/mem or environ), for as long as it runs: it
// holds tokens, keys and passwords. Call first thing in main, before any secret is read.
// Fails when the system refuses either setting.
Status keep_out_of_core_dumps();

struct ConsoleOptions {
  std::string title;  // the window's title; empty leaves the emulator's own
  // Variables set for the emulator and the program it runs ("NAME=value").
  std::vector<std::string> env;
};

// Opens a new terminal window running `program` with `args` (argv only, never a shell line).
// Returns the process of the terminal emulator.
Result<Child> open_console(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const ConsoleOptions& options = {});

}  // namespace tarnhollow::platform
