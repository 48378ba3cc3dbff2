// An advisory lock on a lock file (flock), held until the object goes away. It orders the
// read-change-write of shared files between the threads and the programs of one user.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tarnhollow::platform {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Opens (creating with mode 0600) `path` and waits for the lock.
  static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode);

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
