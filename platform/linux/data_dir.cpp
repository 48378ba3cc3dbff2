/*
 * Locates the data folder, creates it and closes it to other users. Creation builds on the path
 * lookup, which falls back to the home folder, and ends by checking and tightening what it finds.
 * That last step works on an open descriptor, so the ownership check and the mode change reach the
 * same folder even if the path is replaced meanwhile.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/data_dir.hpp"

namespace tarnhollow::platform {
namespace fs = std::filesystem;

Result<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // Holds the text that `out->pw_dir` points to, so the path is copied out before returning. An
  // entry too long for it counts as not found.
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && out->pw_dir[0] == '/')
    return fs::path(out->pw_dir);
  return fail("pasta pessoal do usuário não encontrada");
}

Result<fs::path> data_dir_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "tarnhollow";
  TH_TRY(auto home, home_dir());
  return home / ".local" / "share" / "tarnhollow";
}

Result<fs::path> ensure_data_dir() {
  TH_TRY(auto dir, data_dir_path());
  std::error_code ec;
  // The error is dropped because a missing parent makes the mkdir below fail and report it. Mode
  // 0700 applies to the last folder only; parents get the default mode.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error(std::strerror(errno)).context("falha ao criar a pasta de dados"));
  struct stat st {};
  // A link passes here so that `make_data_dir_private` can refuse it with its own message.
  if (::lstat(dir.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
    return fail("falha ao criar a pasta de dados");
  TH_TRY_VOID(make_data_dir_private(dir));
  return dir;
}

namespace {

// Gives the regular files directly in the open folder `dir_fd` mode 0600 when others may read
// them; links and other kinds of files are left alone.
void make_files_private(int dir_fd) {
  // A second descriptor, because `closedir` closes the one given to `fdopendir`, while `dir_fd`
  // still belongs to the caller.
  int scan_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) return;
  DIR* d = ::fdopendir(scan_fd);
  if (d == nullptr) {
    ::close(scan_fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    // Mode 0640 leaves 040 under the mask and is tightened; 0600 leaves 0 and is skipped. The
    // regular-file test also drops "." and "..".
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 077) == 0 || st.st_uid != ::geteuid())
      continue;
    // Opened without following a link, so that the mode lands on the file that was checked.
    int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Best effort: a file that cannot be opened keeps its mode, and the scan goes on.
    if (fd < 0) continue;
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

Status make_data_dir_private(const fs::path& dir) {
  const std::string shown = dir.string();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Kept because the `lstat` below, which only tells a link from other failures, may change
    // errno.
    int e = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(
          fmt::format("a pasta de dados {} é um link simbólico; use uma pasta real", shown));
    return fail(Error(std::strerror(e)).context("falha ao abrir a pasta de dados " + shown));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error(std::strerror(e)).context("falha ao abrir a pasta de dados " + shown));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(fmt::format("a pasta de dados {} pertence a outro usuário", shown));
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset as well. A folder
  // already at exactly 0700 returns without its files being scanned.
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(fd, 0700) != 0) {
      int e = errno;
      ::close(fd);
      return fail(Error(std::strerror(e)).context("falha ao proteger a pasta de dados " + shown));
    }
    // Files written while the folder was open to others may be readable by them as well.
    make_files_private(fd);
    // A missing `updates`, or a link in its place, fails to open and is skipped without an error.
    int updates = ::openat(fd, "updates", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (updates >= 0) {
      struct stat ust {};
      if (::fstat(updates, &ust) == 0 && ust.st_uid == ::geteuid() && (ust.st_mode & 077) != 0)
        (void)::fchmod(updates, 0700);
      make_files_private(updates);
      ::close(updates);
    }
  }
  ::close(fd);
  return {};
}

}  // namespace tarnhollow::platform
