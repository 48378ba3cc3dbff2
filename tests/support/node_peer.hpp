// Starts a test peer written for Node (tests/peers/*.mjs) and reads the port it prints
// ("port NNNN") on its standard output, with a bounded wait. The peer ends when this object
// goes: its standard input is closed and it gets SIGTERM.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  void wait_for_port(const std::string& script, std::chrono::seconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string line;
    while (port_ == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("peer did not report its port: " + script);
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      ssize_t n = ::read(stdout_, &c, 1);
      if (n <= 0) throw std::runtime_error("peer ended before it was ready: " + script);
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
      line.clear();
    }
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
