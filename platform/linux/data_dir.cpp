#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/data_dir.hpp"

namespace tarnhollow::platform {
namespace fs = std::filesystem;

Result<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home);
  struct passwd pw {};
  struct passwd* out = nullptr;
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
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error(std::strerror(errno)).context("falha ao criar a pasta de dados"));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("falha ao criar a pasta de dados");
  return dir;
}

}  // namespace tarnhollow::platform
