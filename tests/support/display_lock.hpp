// Turns on the shared test display. Test processes run side by side on one X server: the ones
// that press keys, grab the keyboard, move the focus or change the keyboard layout would disturb
// one another, and so would two owners of the one CLIPBOARD selection. Each such test holds the
// lock of what it uses for as long as it uses it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarnhollow::testing {

// What a test uses of the display; each has a lock of its own.
inline constexpr std::string_view kDisplayKeyboard = "keyboard";  // keys, grabs, focus, layout
inline constexpr std::string_view kDisplayClipboard = "clipboard";

// The display of the window tests (scripts/test starts it), or null when there is none.
inline const char* test_display() {
  const char* d = std::getenv("TARNHOLLOW_TEST_DISPLAY");
  return d && *d ? d : nullptr;
}

class DisplayLock {
 public:
  // Blocks until this process holds the lock on `what` of `display`. The lock file lives in
  // the temporary folder; the lock goes with the descriptor, also when the process dies.
  DisplayLock(std::string_view what, std::string_view display) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    if (dir.back() != '/') dir += '/';
    const std::string path =
        dir + "tarnhollow-" + std::string(what) + "-" + std::string(display) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      int rc;
      while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~DisplayLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DisplayLock(const DisplayLock&) = delete;
  DisplayLock& operator=(const DisplayLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tarnhollow::testing
