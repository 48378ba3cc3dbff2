// What /proc says about the processes this one started and about its own threads: the tests of
// programs that hand work to other processes check what those hold and that none is left.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tarnhollow::testing {

// The whole text of a /proc file, or empty when the process went away meanwhile (reading then
// fails with ESRCH, which a stream would throw).
inline std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

struct ChildProcess {
  pid_t pid = 0;
  char state = 0;    // R running, S sleeping, Z ended but not reaped...
  std::string name;  // the executable's name as the kernel keeps it (15 characters at most)
};

// The processes whose parent is this one, ended ones not yet reaped included.
inline std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = proc_text((entry.path() / "stat").string());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size())
      continue;
    std::istringstream rest(text.substr(close + 2));
    ChildProcess child;
    int ppid = 0;
    rest >> child.state >> ppid;
    if (ppid != ::getpid()) continue;
    child.pid = static_cast<pid_t>(std::stoi(name));
    child.name = text.substr(open + 1, close - open - 1);
    out.push_back(child);
  }
  return out;
}

// The children of this process named `name`.
inline std::vector<ChildProcess> child_processes(const std::string& name) {
  std::vector<ChildProcess> out;
  for (const auto& c : child_processes())
    if (c.name == name) out.push_back(c);
  return out;
}

// The descriptors a process holds, as numbers, each with what it refers to ("pipe:[123]").
inline std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> out;
  std::error_code ec;
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    out.emplace_back(std::stoi(entry.path().filename().string()), target.string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A line's value of /proc/<pid>/status ("NoNewPrivs", "Seccomp", "Threads"), or empty.
inline std::string process_status(pid_t pid, const std::string& field) {
  std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const auto value = line.find_first_not_of(" \t", field.size() + 1);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return {};
}

inline int thread_count() {
  const std::string n = process_status(::getpid(), "Threads");
  return n.empty() ? -1 : std::stoi(n);
}

}  // namespace tarnhollow::testing
