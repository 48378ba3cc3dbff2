/*
 * Starts the opener through two forks. The calling process resolves the program and builds its
 * arguments, the first child exits at once so that it can be reaped, and the grandchild detaches
 * and runs the program. Success is read from silence: a close-on-exec pipe yields an errno when
 * exec fails and plain end of file when it works.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/browser.hpp"

extern char** environ;

namespace tarnhollow::platform {
namespace {

// The regular-file test matters because X_OK also succeeds on a folder that may be searched.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolved before forking: the child may only make async-signal-safe calls.
Result<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return fail("programa não encontrado: " + name);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current folder: "/bin::/usr/bin" tries "/bin", "." and
    // "/usr/bin".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    // Must come before the prefix is removed: npos + 1 wraps to 0, and the last entry would be
    // tried forever.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail("programa não encontrado: " + name);
}

}  // namespace

Status open_browser(std::string_view url) {
  const char* configured = std::getenv("BROWSER");
  std::string name = configured != nullptr && configured[0] != '\0' ? configured : "xdg-open";
  TH_TRY(std::string program, find_program(name));
  std::string arg(url);
  char* argv[] = {program.data(), arg.data(), nullptr};

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return fail(Error(std::strerror(errno)).context("falha ao abrir o navegador"));

  pid_t child = ::fork();
  if (child < 0) {
    // Saved first, since the closes below may overwrite errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(Error(std::strerror(err)).context("falha ao abrir o navegador"));
  }
  if (child == 0) {
    // Fork again so that the browser belongs to init, not to us, and never becomes our zombie.
    pid_t grandchild = ::fork();
    // Status 1 tells the waiting parent that the second fork failed; `_exit` skips the exit
    // handlers and stdio buffers copied from the parent.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    // Only standard input, output and error reach the browser, and the report pipe until exec.
    ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    ::execve(program.c_str(), argv, environ);
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // Ends only once every write end is closed, so the parent closes its own copy before this
    // loop.
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("falha ao abrir o navegador: não foi possível criar o processo");
  if (n == static_cast<ssize_t>(sizeof err))
    return fail(Error(std::strerror(err)).context("falha ao abrir o navegador"));
  return {};
}

}  // namespace tarnhollow::platform
