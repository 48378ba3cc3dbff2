#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/file_lock.hpp"

namespace tarnhollow::platform {

namespace {

Result<int> open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    return fail(Error(std::error_code(e, std::system_category()).message())
                    .context("não foi possível abrir " + path.string()));
  }
  return fd;
}

Error lock_error(int e, const std::filesystem::path& path) {
  return Error(std::error_code(e, std::system_category()).message())
      .context("não foi possível travar " + path.string());
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, Mode mode) {
  TH_TRY(int fd, open_lock_file(path));
  // flock locks belong to the open file description, so two threads of one process that
  // each open the file exclude each other too.
  int op = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return fail(lock_error(e, path));
  }
  return FileLock(fd);
}

Result<FileLock> FileLock::acquire_within(const std::filesystem::path& path, Mode mode,
                                          std::chrono::milliseconds wait) {
  TH_TRY(int fd, open_lock_file(path));
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A blocking flock cannot be given a deadline; polling with a growing pause costs little
  // for locks that are held for moments.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(fd, op) == 0) return FileLock(fd);
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return fail(lock_error(e, path));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return fail(Error::of(Busy{}, "outro programa mantém " + path.string() + " travado"));
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the last descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarnhollow::platform
