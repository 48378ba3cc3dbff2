/*
 * Replaces a file in one step: the content is written to a temporary file, synced and renamed over
 * the target, so readers see the old content or the new, never a part.
 */
#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnhollow::platform {

namespace {
Error system_error() {
  return Error(std::strerror(errno));
}
}  // namespace

Status replace_file(const std::filesystem::path& target, std::string_view content, mode_t mode) {
  // For /a/b.json the template is /a/.b.json.XXXXXX; rename needs both names on one file system.
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(system_error());
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  // mkostemp creates the file with mode 0600, and fchmod sets the exact mode, untouched by the
  // umask.
  if (::fchmod(fd, mode) != 0) return abandon(system_error());
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(system_error());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Synced before the rename, so that a crash cannot leave the new name on unwritten data.
  if (::fsync(fd) != 0) return abandon(system_error());
  if (::close(fd) != 0) {
    Error e = system_error();
    ::unlink(temp.c_str());
    return fail(std::move(e));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error e = system_error();
    ::unlink(temp.c_str());
    return fail(std::move(e));
  }
  return {};
}

}  // namespace tarnhollow::platform
