// A TCP listener on 127.0.0.1 with a port chosen by the system, and its accepted connections
// with a read time-out. Used for the loopback redirect of the browser sign-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::platform {

class LoopbackConnection {
 public:
  // The longest and the most that close_gracefully drains, in all.
  static constexpr std::chrono::milliseconds kDrainTime{500};
  static constexpr size_t kDrainBytes = 65536;

  explicit LoopbackConnection(int fd) : fd_(fd) {}
  LoopbackConnection(LoopbackConnection&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_) {
    o.fd_ = -1;
  }
  LoopbackConnection& operator=(LoopbackConnection&& o) noexcept;
  ~LoopbackConnection();

  // Every later read must be over this long after the call: one deadline for all of them,
  // however the peer paces its bytes.
  Status set_read_timeout(std::chrono::milliseconds timeout);
  // The bytes up to and including the first line feed, or up to the end of the input, read in
  // blocks of 8192 bytes; bytes after the line feed are dropped. Fails on a read error, a
  // time-out, or a line longer than `max_bytes`.
  Result<std::string> read_line(size_t max_bytes);
  // Writes all of `bytes`; errors are ignored (the peer may be gone).
  void write_all(std::string_view bytes);
  // Ends the sending side, drains what the peer still sends for a short while (kDrainTime in
  // all, at most kDrainBytes) so that closing does not reset the connection before the peer
  // read the reply, and closes.
  void close_gracefully();

 private:
  int fd_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

struct LoopbackRequest;

class LoopbackListener {
 public:
  // Binds 127.0.0.1 with port 0 and listens.
  static Result<LoopbackListener> bind();
  LoopbackListener(LoopbackListener&& o) noexcept
      : fd_(o.fd_), port_(o.port_), pending_(std::move(o.pending_)) {
    o.fd_ = -1;
    o.pending_.clear();
  }
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  ~LoopbackListener();

  uint16_t port() const { return port_; }
  // Waits without a time-out for the next connection.
  Result<LoopbackConnection> accept();

  // The most connections read side by side; a new one beyond that ends the oldest.
  static constexpr size_t kMaxPending = 64;
  // Waits without a time-out for the first connection that delivers its first line (up to and
  // including the line feed, or all it sent before it closed). Connections are accepted and
  // read side by side, each with its own deadline of `timeout` from its acceptance, so that
  // no connection holds back another; one that times out, fails, or sends more than
  // `max_bytes` without a line feed is closed. Those still unfinished wait for the next call.
  Result<LoopbackRequest> next_line(size_t max_bytes, std::chrono::milliseconds timeout);

 private:
  struct Pending {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string line;
  };
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  void drop(size_t index);
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Pending> pending_;
};

// A connection with the first line it sent.
struct LoopbackRequest {
  LoopbackConnection connection;
  std::string line;
};

}  // namespace tarnhollow::platform
