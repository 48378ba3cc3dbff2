// Starts a test peer written for Node (tests/peers/*.mjs) and reads the port it prints
// ("port NNNN") on its standard output, with a bounded wait. The peer ends when this object
// goes: its standard input is closed and it gets SIGTERM.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tarnhollow::testing {

class NodePeer {
 public:
  // `script` relative to the source tree, e.g. "tests/peers/service.mjs".
  explicit NodePeer(const std::string& script, std::vector<std::string> args = {},
                    std::chrono::seconds wait = std::chrono::seconds(120)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string path = std::string(TARNHOLLOW_SOURCE_DIR) + "/" + script;
    std::vector<std::string> argv_s = {"node", path};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start node");
    }
    // A peer that never got ready is stopped here: the destructor does not run for an object
    // whose constructor threw, and a peer left behind would keep the test's output open.
    try {
      wait_for_port(script, wait);
    } catch (...) {
      stop();
      throw;
    }
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  ~NodePeer() { stop(); }

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Whatever the peer wrote counts, however late this thread reads it: the deadline only ends
  // a wait in which nothing arrived. Read in chunks; a line may come in several.
  void wait_for_port(const std::string& script, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string text;
    while (port_ == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0)
        throw std::runtime_error("peer did not report its port in " + std::to_string(wait.count()) +
                                 " s: " + script + "; after its last line it wrote \"" +
                                 text.substr(0, 200) + "\"; " + describe_process(pid_));
      char chunk[256];
      const ssize_t n = ready > 0 ? ::read(stdout_, chunk, sizeof chunk) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("peer ended before it was ready: " + script);
      text.append(chunk, static_cast<size_t>(n));
      for (size_t end; port_ == 0 && (end = text.find('\n')) != std::string::npos;
           text.erase(0, end + 1)) {
        if (text.compare(0, 5, "port ") == 0) port_ = std::stoi(text.substr(5, end - 5));
      }
    }
  }

  // The peer's threads as the kernel sees them (state, where each sleeps), for a peer that
  // stays silent: what it waits on is then in the test's output.
  static std::string describe_process(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::string out = "threads:";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return out + " none";
    int shown = 0;
    while (dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.' || ++shown > 16) continue;
      auto read_small = [](const std::string& path) {
        std::ifstream f(path);
        std::string v;
        std::getline(f, v);
        return v;
      };
      const std::string t = dir + "/" + e->d_name;
      const std::string stat = read_small(t + "/stat");
      const size_t paren = stat.rfind(')');
      const std::string state =
          paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
      out += std::string(" ") + e->d_name + " " + state + " " + read_small(t + "/wchan") + " [" +
             read_small(t + "/syscall").substr(0, 3) + "]";
    }
    ::closedir(tasks);
    return out;
  }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

}  // namespace tarnhollow::testing
