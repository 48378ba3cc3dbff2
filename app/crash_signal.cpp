#include "app/crash_signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

namespace tarnhollow::app {
namespace {

char g_path[4096];
char g_version[64];
volatile long g_utc_offset = 0;  // seconds east of UTC at start
volatile sig_atomic_t g_entry_written = 0;
// The handler runs here, so that an overflow of the main thread's stack is still reported.
alignas(16) char g_alt_stack[64 * 1024];

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// What each signal did before: a sanitizer's report or the default action follows our entry.
struct sigaction g_previous[std::size(kSignals)];

// A small fixed buffer filled without allocating.
struct Line {
  char text[512];
  size_t size = 0;
  void put(const char* s) {
    while (*s && size < sizeof text) text[size++] = *s++;
  }
  void put_char(char c) {
    if (size < sizeof text) text[size++] = c;
  }
  void put_number(unsigned long v, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = char('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0) put_char(digits[--n]);
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

// The local time like 2026-12-14T22:19:10.1234567-03:00, from the offset taken at start
// (localtime_r may take a lock, so it has no place in a signal handler).
void put_time(Line& line) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const long offset = g_utc_offset;
  long long t = static_cast<long long>(ts.tv_sec) + offset;
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  // Civil date from days since 1970-01-01.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2);
  line.put_number(static_cast<unsigned long>(y), 4);
  line.put_char('-');
  line.put_number(static_cast<unsigned long>(m), 2);
  line.put_char('-');
  line.put_number(static_cast<unsigned long>(d), 2);
  line.put_char('T');
  line.put_number(static_cast<unsigned long>(secs / 3600), 2);
  line.put_char(':');
  line.put_number(static_cast<unsigned long>(secs / 60 % 60), 2);
  line.put_char(':');
  line.put_number(static_cast<unsigned long>(secs % 60), 2);
  line.put_char('.');
  line.put_number(static_cast<unsigned long>(ts.tv_nsec / 100), 7);
  const long abs_offset = offset < 0 ? -offset : offset;
  line.put_char(offset < 0 ? '-' : '+');
  line.put_number(static_cast<unsigned long>(abs_offset / 3600), 2);
  line.put_char(':');
  line.put_number(static_cast<unsigned long>(abs_offset / 60 % 60), 2);
}

void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  if (!(sig == SIGABRT && g_entry_written)) {
    Line line;
    put_time(line);
    line.put(" fatal signal ");
    line.put(signal_name(sig));
    line.put(" (");
    line.put_number(static_cast<unsigned long>(sig), 1);
    line.put("), tarnhollow-app ");
    line.put(g_version);
    line.put_char('\n');
    const int fd = ::open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      size_t done = 0;
      while (done < line.size) {
        const ssize_t n = ::write(fd, line.text + done, line.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }
  errno = saved_errno;
  // The signal is not blocked here: raised again, it goes where it went before, at once.
  for (size_t i = 0; i < std::size(kSignals); ++i)
    if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  ::raise(sig);
  // A handler before us that returned: the signal ends the process as it would by default.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install_crash_signal_log(const std::filesystem::path& crash_file, std::string_view version) {
  const std::string& path = crash_file.native();
  if (path.size() >= sizeof g_path) return;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  const size_t v = std::min(version.size(), sizeof g_version - 1);
  std::memcpy(g_version, version.data(), v);
  g_version[v] = '\0';
  const time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  g_utc_offset = local.tm_gmtoff;

  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof g_alt_stack;
  (void)sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NODEFER | SA_ONSTACK;
  for (size_t i = 0; i < std::size(kSignals); ++i)
    (void)sigaction(kSignals[i], &action, &g_previous[i]);
}

void crash_entry_written() {
  g_entry_written = 1;
}

}  // namespace tarnhollow::app
