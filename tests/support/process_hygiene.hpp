// What other processes can learn about a running program: whether its memory is open to
// ptrace and core files, and its core file limit.
//
// Non-dumpable shows in /proc as entries owned by root instead of the process's user. That
// difference is invisible for a program that runs as root, so when the tests run as root the
// program is started as an unprivileged user ("nobody").
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.hpp"

namespace tarnhollow::testing {

inline constexpr uid_t kUnprivileged = 65534;

// A copy of the programs `files` in a fresh folder that any user may read, so that an
// unprivileged user can run them wherever the build lies; removed at the end.
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::vector<std::string>& files) {
    char dir[] = "/tmp/th-reachable.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    ::chmod(dir, 0755);
    for (const auto& f : files) {
      std::filesystem::path to = dir_ / std::filesystem::path(f).filename();
      std::error_code ec;
      std::filesystem::copy_file(f, to, ec);
      ::chmod(to.c_str(), 0755);
    }
  }
  ~ReachableCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A program started with its standard input a pipe held open here, so that it waits for its
// input; killed and reaped at the end.
class HeldProgram {
 public:
  // `env` is the whole environment ("NAME=value"). Standard output and error go to /dev/null.
  HeldProgram(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const bool drop = ::geteuid() == 0;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
                   ::setuid(kUnprivileged) != 0))
        ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    input_ = in[1];
  }
  ~HeldProgram() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string proc(const char* entry) const {
    return "/proc/" + std::to_string(pid_) + "/" + entry;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value after "Name:" in /proc/<pid>/status, or "".
inline std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// The real user id of `pid` (first of the four on the Uid line), -1 when unknown.
inline long process_uid(pid_t pid) {
  std::istringstream uids(status_field(pid, "Uid"));
  long uid = -1;
  uids >> uid;
  return uid;
}

// Polls `done` until it holds or `limit` passes.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  return tarnhollow::testing::wait_until(done, limit);
}

// /proc/<pid> entries belong to root for a non-dumpable process of another user.
inline bool proc_owned_by_root(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 && st.st_uid == 0;
}

// True once `pid` runs `program` as a user other than root (after its exec) and has made
// itself non-dumpable.
inline bool runs_non_dumpable(pid_t pid, const std::string& program) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || !std::filesystem::equivalent(exe, program, ec)) {
    // Unreadable for a non-root runner once non-dumpable: then the owner tells it all.
    if (::geteuid() == 0) return false;
  }
  long uid = process_uid(pid);
  return uid > 0 && proc_owned_by_root(pid);
}

// The soft and hard core file limits as /proc/<pid>/limits shows them ("0 0", "unlimited ...").
inline std::string core_limits(pid_t pid) {
  std::istringstream limits(read_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream words(line.substr(18));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

}  // namespace tarnhollow::testing
