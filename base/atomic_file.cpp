/*
 * Reads whole files and replaces them through a temporary file and a rename. A Pending owns the
 * open descriptor and the temporary name from create() on; write() may be called repeatedly, and
 * commit() ends its use. An fd_ of -1 and an empty temp_ mean that nothing is held, which is what
 * the destructor and discard() go by.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tarnhollow::atomic_file {

Error system_error(int code) {
  return Error::of(SystemError{code}, std::error_code(code, std::system_category()).message());
}

Result<std::vector<uint8_t>> read(const std::filesystem::path& path) {
  // The files read here are our own: a link in their place is not followed (ELOOP).
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  std::vector<uint8_t> out;
  struct stat st {};
  // The size is only a hint for the allocation. The loop reads until end of file, so a file that
  // grows meanwhile or reports size 0 is still read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may change errno.
      int e = errno;
      ::close(fd);
      return fail(system_error(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Result<Pending> Pending::create(const std::filesystem::path& target, mode_t mode) {
  // A hidden name that no reader looks for; the random part keeps writers apart.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"));
  // mkostemp replaces the X's in `temp` itself, so afterwards it holds the real name. Being in the
  // target's folder keeps the later rename on one file system.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(system_error(e));
  }
  return Pending(fd, std::filesystem::path(temp), target);
}

Pending::Pending(Pending&& o) noexcept
    : fd_(o.fd_), temp_(std::move(o.temp_)), target_(std::move(o.target_)) {
  // The source must let go of both, or its destructor would close the descriptor and delete the
  // file now owned here.
  o.fd_ = -1;
  o.temp_.clear();
}

Pending::~Pending() {
  discard();
}

void Pending::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

// Fails with EBADF after a commit. The system may take fewer bytes than asked, so `done` advances
// by what was really written.
Status Pending::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return fail(system_error(EBADF));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status Pending::write(std::string_view bytes) {
  return write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status Pending::commit() {
  if (fd_ < 0) return fail(system_error(EBADF));
  // Data first, then the name: after a crash the file holds the old or the new content.
  if (::fsync(fd_) != 0) {
    int e = errno;
    discard();
    return fail(system_error(e));
  }
  int rc = ::close(fd_);
  // Cleared before the result is checked, so that discard() does not close the same number again,
  // which may belong to another file by then.
  fd_ = -1;
  if (rc != 0) {
    int e = errno;
    discard();
    return fail(system_error(e));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int e = errno;
    discard();
    return fail(system_error(e));
  }
  // The temporary name is gone after the rename; clearing it keeps the destructor from unlinking
  // it.
  temp_.clear();
  return {};
}

Status write(const std::filesystem::path& target, std::string_view content, mode_t mode) {
  TH_TRY(auto pending, Pending::create(target, mode));
  TH_TRY_VOID(pending.write(content));
  return pending.commit();
}

Status remove_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error(errno));
  return {};
}

}  // namespace tarnhollow::atomic_file
