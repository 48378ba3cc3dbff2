// Runs one test of the running test program in a fresh process (a fork alone would inherit
// the bus connection and threads of this one). Child tests are disabled by name and run only
// when asked for.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/child_env.hpp"

namespace tarnhollow::test {

// Starts `test_name` (a "Suite.DISABLED_Name") with the environment changed by `env` (an
// empty value removes the variable); returns the process id, or -1.
inline pid_t spawn_self(const std::string& test_name,
                        const std::map<std::string, std::string>& env) {
  tarnhollow::testing::ChildEnv child_env(env);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), quiet.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, child_env.envp()) != 0) return -1;
  return pid;
}

// Waits for a process of spawn_self; true when its test passed.
inline bool wait_self(pid_t pid) {
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the process has ended, without waiting; `passed` then tells its outcome.
inline bool poll_self(pid_t pid, bool& passed) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == 0) return false;
  passed = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return true;
}

inline bool run_self(const std::string& test_name, const std::map<std::string, std::string>& env) {
  return wait_self(spawn_self(test_name, env));
}

}  // namespace tarnhollow::test
