// The device agent test peer (tests/peers/agent.mjs) as a child process; its standard output
// carries the ready line and one JSON line per event.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

extern char** environ;

namespace terminal_test {

// The agent peer as a child process; its standard output carries the ready line and events.
class AgentPeer {
 public:
  explicit AgentPeer(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"node",
                                     std::string(TARNHOLLOW_SOURCE_DIR) + "/tests/peers/agent.mjs"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    auto ready = next_line(std::chrono::seconds(60));
    if (!ready) return;
    auto v = tarnhollow::json::parse(*ready);
    if (!v || !v->find("port")) return;
    port_ = static_cast<uint16_t>(v->find("port")->as_u64());
    public_key_ = v->find("agentPublicKey")->as_string();
  }
  ~AgentPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool ready() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& public_key() const { return public_key_; }

  // The next event line named `name`, skipping others, within the time given.
  std::optional<tarnhollow::json::Value> event(
      const std::string& name, std::chrono::milliseconds within = std::chrono::seconds(60)) {
    return event_of({name}, within);
  }
  // The next event line named one of `names`, skipping others, within the time given.
  std::optional<tarnhollow::json::Value> event_of(
      std::initializer_list<std::string> names,
      std::chrono::milliseconds within = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = next_line(left);
      if (!line) return std::nullopt;
      auto v = tarnhollow::json::parse(*line);
      if (!v || !v->find("event")) continue;
      for (const auto& name : names)
        if (v->find("event")->as_string() == name) return std::move(*v);
    }
  }

 private:
  std::optional<std::string> next_line(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  uint16_t port_ = 0;
  std::string public_key_;
};

}  // namespace terminal_test
