// Runs the built `tarnhollow` with a controlled environment and collects its output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_env.hpp"

namespace tarnhollow::cli::testing {

// The exit code stays -1 if the program could not be started. From 0 to 255 it is the program's
// own code, and above 1000 it is 1000 plus the signal that ended it.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the program's peak resident memory
};

// A file that cannot be opened reads as an empty text. Binary mode keeps the bytes unchanged.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a string of its own that it
    // may change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnhollow-cli.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code the removal reports failures without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `env` entries replace the inherited ones; an empty value removes the variable.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env = {},
                              const std::string& stdin_file = "/dev/null") {
  // Output goes to files, so a program that prints a lot cannot block on a full pipe while this
  // function waits for it. They must be read before the folder is removed on return.
  TempDir io;
  auto out_path = io.path() / "out";
  auto err_path = io.path() / "err";

  tarnhollow::testing::ChildEnv child_env(env);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  ProgramRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), child_env.envp()) == 0) {
    int status = 0;
    rusage usage{};
    // wait4 also gives the resource use of this one child. A signal can interrupt the wait, which
    // is then repeated.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.max_rss_kb = usage.ru_maxrss;
    // Signal 11, for example, gives 1011, which cannot be confused with an exit code.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_all(out_path);
  run.err = read_all(err_path);
  return run;
}

}  // namespace tarnhollow::cli::testing
