// A TCP listener on 127.0.0.1 with a port chosen by the system, and its accepted connections
// with a read time-out. Used for the loopback redirect of the browser sign-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

class LoopbackListener {
 public:
  // Binds 127.0.0.1 with port 0 and listens.
  static Result<LoopbackListener> bind();
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  ~LoopbackListener();

  uint16_t port() const { return port_; }
  // Waits without a time-out for the next connection.
  Result<LoopbackConnection> accept();

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tarnhollow::platform
