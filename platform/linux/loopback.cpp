#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/secret.hpp"
#include "platform/loopback.hpp"

namespace tarnhollow::platform {
namespace {

// Reads errno, so it must run before any cleanup call that could overwrite it.
Error system_error(std::string_view what) {
  return Error(std::strerror(errno)).context(std::string(what));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until `fd` has something to read or `deadline` has passed.
Wait wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up: with 0.3 ms left this polls for 1 ms, where rounding down would report the
    // time-out early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd p{fd, POLLIN, 0};
    // Long waits go in slices that fit poll's int; 150 s becomes 60, 60 and 30. A slice that ends
    // with nothing to read just loops, and the check above decides.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    // Hang-ups and socket errors count as ready too; the recv that follows tells them apart.
    if (n > 0) return Wait::Ready;
    if (n < 0 && errno != EINTR) return Wait::Failed;
  }
}

}  // namespace

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = o.fd_;
    deadline_ = o.deadline_;
    o.fd_ = -1;
  }
  return *this;
}

LoopbackConnection::~LoopbackConnection() {
  close_fd(fd_);
}

// The deadline is fixed here, not when a read starts: with 5 s set and read_line called 2 s later,
// 3 s are left.
Status LoopbackConnection::set_read_timeout(std::chrono::milliseconds timeout) {
  // The socket's own time-out backs up the deadline that the reads below keep.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return fail(system_error("falha ao definir o tempo limite de leitura"));
  deadline_ = std::chrono::steady_clock::now() + timeout;
  return {};
}

Result<std::string> LoopbackConnection::read_line(size_t max_bytes) {
  // The line may carry a secret: the block buffer is wiped on every way out, and the line
  // has room for one block so that it is rarely copied while it grows.
  std::string line;
  line.reserve(8192);
  char buf[8192];
  struct Wiper {
    char* p;
    size_t n;
    ~Wiper() { wipe(p, n); }
  } wiper{buf, sizeof buf};
  for (;;) {
    // One deadline for the whole line: a peer that sends a byte now and then cannot hold the
    // reader longer than that.
    if (deadline_) {
      Wait w = wait_readable(fd_, *deadline_);
      if (w == Wait::TimedOut) return fail("tempo esgotado na leitura");
      if (w == Wait::Failed) return fail(system_error("falha na leitura"));
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("tempo esgotado na leitura");
      return fail(system_error("falha na leitura"));
    }
    // The peer closed its side: what has arrived is returned, possibly empty or without a newline.
    if (n == 0) return line;
    std::string_view got(buf, static_cast<size_t>(n));
    auto lf = got.find('\n');
    // Keeps the newline and discards what follows it in the block, so "GET /\r\nHost" yields "GET
    // /\r\n".
    if (lf != std::string_view::npos) got = got.substr(0, lf + 1);
    // The limit counts the newline: with 10, nine characters and '\n' pass, while ten and '\n'
    // fail.
    if (line.size() + got.size() > max_bytes) return fail("linha longa demais");
    line.append(got);
    if (lf != std::string_view::npos) return line;
  }
}

void LoopbackConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE. Errors
    // other than EINTR end the write without a report to the caller.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Ends the sending side, then reads until the peer closes, a limit is hit or an error comes.
// Closing with unread input would make TCP reset the connection, and the peer could lose the
// answer just sent.
void LoopbackConnection::close_gracefully() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // The whole drain has one deadline, however the peer paces what it still sends.
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  char buf[4096];
  size_t drained = 0;
  while (drained < kDrainBytes) {
    if (wait_readable(fd_, deadline) != Wait::Ready) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  close_fd(fd_);
}

Result<LoopbackListener> LoopbackListener::bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error("falha ao criar o socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname below reads back which.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Taken before close, which may change errno.
    auto e = system_error("falha ao abrir 127.0.0.1 para o redirect");
    ::close(fd);
    return fail(std::move(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto e = system_error("falha ao ler a porta do redirect");
    ::close(fd);
    return fail(std::move(e));
  }
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  if (this != &o) {
    while (!pending_.empty()) drop(pending_.size() - 1);
    close_fd(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    pending_ = std::move(o.pending_);
    // The descriptors in the list now belong here, so the source must not keep entries that its
    // destructor would close.
    o.pending_.clear();
    o.fd_ = -1;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  while (!pending_.empty()) drop(pending_.size() - 1);
  close_fd(fd_);
}

// Erasing moves later entries down by one, so loops that drop while walking the list go from the
// back.
void LoopbackListener::drop(size_t index) {
  Pending& p = pending_[index];
  close_fd(p.fd);
  // What a connection sent may carry the code.
  wipe(p.line);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

// The timeout applies to each connection from the moment it is accepted, not to the call, which
// waits without limit while no connection is pending. Half-read connections stay in pending_
// between calls with their deadlines.
Result<LoopbackRequest> LoopbackListener::next_line(size_t max_bytes,
                                                    std::chrono::milliseconds timeout) {
  char buf[8192];
  struct Wiper {
    char* p;
    size_t n;
    ~Wiper() { wipe(p, n); }
  } wiper{buf, sizeof buf};
  std::vector<pollfd> polled;
  for (;;) {
    // Connections past their deadline go first; the earliest deadline left bounds the wait.
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = pending_.size(); i-- > 0;)
      if (pending_[i].deadline <= now) drop(i);
    // Stays -1, which poll takes as no limit, when nothing is pending.
    int wait_ms = -1;
    for (const Pending& p : pending_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      left = std::clamp<int64_t>(left, 1, 60'000);
      if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
    }
    polled.clear();
    polled.push_back({fd_, POLLIN, 0});
    for (const Pending& p : pending_) polled.push_back({p.fd, POLLIN, 0});
    int n = ::poll(polled.data(), polled.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("falha ao aguardar o redirect"));
    }
    // A deadline or a 60 s slice ran out; the top of the loop drops what has expired.
    if (n == 0) continue;

    // Reads first, in order, so that indexes still match the polled list.
    for (size_t i = pending_.size(); i-- > 0;) {
      // Slot 0 is the listener, so pending_[i] is at polled[i + 1]. Going backwards keeps that
      // true after a drop.
      if ((polled[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Pending& p = pending_[i];
      // The sockets are blocking; without MSG_DONTWAIT, a false wake-up on one would stall the
      // others.
      ssize_t got = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got < 0) {
        drop(i);
        continue;
      }
      std::string_view bytes(buf, static_cast<size_t>(got));
      const size_t lf = bytes.find('\n');
      if (lf != std::string_view::npos) bytes = bytes.substr(0, lf + 1);
      // An overlong line costs only its own connection, where read_line would return an error.
      if (p.line.size() + bytes.size() > max_bytes) {
        drop(i);
        continue;
      }
      p.line.append(bytes);
      if (got == 0 || lf != std::string_view::npos) {
        LoopbackRequest done{LoopbackConnection(p.fd), std::move(p.line)};
        // The returned connection owns the descriptor now, so the entry is erased directly and not
        // through drop, which would close it.
        p.fd = -1;
        p.line.clear();
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        return done;
      }
    }
    if (polled[0].revents & POLLIN) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return fail(system_error("falha ao aceitar a conexão do redirect"));
      }
      // New entries go to the back, so index 0 is the oldest.
      if (pending_.size() >= kMaxPending) drop(0);
      pending_.push_back({c, std::chrono::steady_clock::now() + timeout, {}});
    }
  }
}

Result<LoopbackConnection> LoopbackListener::accept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return LoopbackConnection(c);
    // A connection that the peer gave up before it was taken is not a fault of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return fail(system_error("falha ao aceitar a conexão do redirect"));
  }
}

}  // namespace tarnhollow::platform
