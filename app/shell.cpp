/*
 * Guards the data folder against a second running instance, hands links from one instance to the
 * other, and writes the crash and smoke logs. An instance that fails to get the lock can leave its
 * link in the hand-off file, and the running one picks it up there. Problems with the folder or
 * with opening a log or lock file surface as exceptions, while the two hand-off functions absorb
 * failed file operations. Both logs share one appending helper. The timing functions compare the
 * boot clock with a process start that is read once.
 */
#include "app/shell.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "app/crash_signal.hpp"
#include "base/atomic_file.hpp"
#include "platform/data_dir.hpp"

namespace tarnhollow::app {

namespace {

std::filesystem::path data_dir_or_throw() {
  auto dir = platform::ensure_data_dir();
  if (!dir) throw std::runtime_error("data folder: " + dir.error().message());
  return *dir;
}

// Appends whole entries; O_APPEND keeps entries of concurrent writers apart.
void append_file(const std::filesystem::path& path, std::string_view text) {
  // A symbolic link under this name makes the open fail, so the text cannot land in the link's
  // target. The mode counts only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  size_t done = 0;
  // One write may take less than it was given: if 60 of 100 bytes go through, the next turn offers
  // the 40 from offset 60. An interrupted call is repeated without moving on.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The demangler allocates its result with malloc, hence the std::free deleter. A name it cannot
// decode is returned as it came.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// Rethrowing is the only way to look inside an exception_ptr, so the pointer must not be null.
// Each cause adds a line at the next depth: a failure A with cause B reads "A: x", then " ---> B:
// y".
void describe_into(std::string& out, std::exception_ptr failure, int depth) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    out += fmt::format("{}{}: {}", depth ? "\n ---> " : "", demangle(typeid(e).name()), e.what());
    // The cast finds the nested part whatever the exception's static type is. Its pointer is null
    // when the exception was built outside a handler, and then the chain ends here.
    if (auto nested = dynamic_cast<const std::nested_exception*>(&e);
        nested && nested->nested_ptr())
      describe_into(out, nested->nested_ptr(), depth + 1);
  } catch (...) {
    out += depth ? "\n ---> unknown failure" : "unknown failure";
  }
}

}  // namespace

Switches read_switches(int argc, char** argv) {
  Switches s;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--smoke") s.smoke = true;
    if (!s.link && arg.starts_with("tarnhollow://")) s.link = std::string(arg);
  }
  return s;
}

bool acquire_single_instance() {
  // Call this once per process: flock belongs to the open file description, so a second call would
  // open another one and find the lock taken by the first.
  const auto path = data_dir_or_throw() / "tarnhollow-catalog-singleinstance.lock";
  // Close-on-exec: a session program started by the library must not keep the lock alive.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno and turn "held by another instance" into some
    // other error.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    throw std::system_error(err, std::generic_category(), path.string());
  }
  // Held for the life of the process: the descriptor is never closed.
  return true;
}

std::filesystem::path redirect_signal_path() {
  auto dir = platform::data_dir_path();
  if (!dir) throw std::runtime_error("data folder: " + dir.error().message());
  return *dir / "redirect-link.txt";
}

void write_redirect_signal(std::string_view link) {
  try {
    if (!platform::ensure_data_dir()) return;
    // Through a temporary file and rename: the reader never sees half a link, and a symbolic
    // link planted under the name is replaced, not followed.
    (void)atomic_file::write(redirect_signal_path(), link, 0600);
  } catch (const std::exception&) {
    // Nothing to report to: the second instance exits either way.
  }
}

// A missing file is the one case reported as not present. Other open failures, such as a symbolic
// link under the name, count as present without a link.
RedirectSignal take_redirect_signal(const std::filesystem::path& path) {
  RedirectSignal r;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    r.present = errno != ENOENT;
    return r;
  }
  r.present = true;
  std::string text;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) {  // not a link; do not hold on to it
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return r;
  // The link is given out only after the file is gone, so the next look does not find the same
  // link again. A file that someone else already removed is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return r;
  if (!text.empty()) r.link = std::move(text);
  return r;
}

std::string round_trip_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // The sign is taken before the absolute value, because dividing a negative offset would put a
  // minus into both parts. An offset of -12600 seconds becomes -210 minutes and prints as -03:30.
  long off = local.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}.{:07d}{}{:02d}:{:02d}", date, ts.tv_nsec / 100, sign, off / 60, off % 60);
}

std::string describe(std::exception_ptr failure) {
  std::string out;
  describe_into(out, failure, 0);
  return out;
}

void crash(std::string_view text) {
  append_file(data_dir_or_throw() / "crash.txt", fmt::format("{} {}\n", round_trip_time(), text));
  // Reached only when the entry was appended without an exception.
  crash_entry_written();
}

void crash(std::exception_ptr failure) {
  crash(describe(failure));
}

void append_smoke(std::string_view line) {
  append_file(data_dir_or_throw() / "smoke.txt", fmt::format("{}\n", line));
}

namespace {

// This clock also counts time spent suspended, as the kernel's start tick does, so the two can be
// subtracted.
double boot_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + now.tv_nsec / 1e6;
}

// The process's start on the boot clock: field 22 of /proc/self/stat, in clock ticks.
double process_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name in field 2 may itself contain spaces and parentheses, so counting starts
  // after the last one. The text two characters on begins with field 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return boot_clock_ms();
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  // Ticks become milliseconds: at 100 ticks per second, 12345 ticks are 123450 ms.
  return static_cast<double>(start_ticks) * 1000.0 / sysconf(_SC_CLK_TCK);
}

}  // namespace

double ms_since_process_start() {
  // Read once: it never changes, and the smoke run's beat asks every 10 ms.
  static const double start = process_start_ms();
  return boot_clock_ms() - start;
}

bool smoke_trace_enabled() {
  // Evaluated at the first call; changing the variable later has no effect.
  static const bool enabled = [] {
    const char* v = std::getenv("TARNHOLLOW_SMOKE_TRACE");
    return v != nullptr && *v != '\0';
  }();
  return enabled;
}

void smoke_mark(std::string_view what) {
  if (!smoke_trace_enabled()) return;
  // A string_view need not end in a null byte, so its length is passed along.
  std::fprintf(stderr, "trace %.1f %.*s\n", ms_since_process_start(), static_cast<int>(what.size()),
               what.data());
}

}  // namespace tarnhollow::app
