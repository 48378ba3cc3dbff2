// An advisory lock on a lock file (flock), held until the object goes away. It orders the
// read-change-write of shared files between the threads and the programs of one user.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/result.hpp"

namespace tarnhollow::platform {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // The kind of a failure to get the lock within the wait: another holder kept it.
  struct Busy {};

  // Opens (creating with mode 0600) `path` and waits for the lock.
  static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode);
  // The same, waiting at most `wait`: a holder that hangs must not hang the caller too. The
  // failure then has the kind Busy.
  static Result<FileLock> acquire_within(const std::filesystem::path& path, Mode mode,
                                         std::chrono::milliseconds wait);

  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarnhollow::platform
