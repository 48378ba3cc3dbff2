#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/secret.hpp"
#include "platform/loopback.hpp"

namespace tarnhollow::platform {
namespace {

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
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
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

Status LoopbackConnection::set_read_timeout(std::chrono::milliseconds timeout) {
  // The socket's own time-out backs up the deadline that the reads below keep.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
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
    if (n == 0) return line;
    std::string_view got(buf, static_cast<size_t>(n));
    auto lf = got.find('\n');
    if (lf != std::string_view::npos) got = got.substr(0, lf + 1);
    if (line.size() + got.size() > max_bytes) return fail("linha longa demais");
    line.append(got);
    if (lf != std::string_view::npos) return line;
  }
}

void LoopbackConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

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
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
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
    close_fd(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  close_fd(fd_);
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
