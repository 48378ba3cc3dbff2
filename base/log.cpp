#include "base/log.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

namespace tarnhollow::log {
namespace {

// Appends each record with one write(2) on an O_APPEND descriptor, so that lines from the
// several programs that share the file never interleave.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendSink(int fd) : fd_(fd) {}
  ~AppendSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;
std::atomic<bool> g_enabled{false};

const char* level_name(Level level) {
  switch (level) {
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string utc_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(micros));
  return buf;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line = level_name(level);
  line += ' ';
  line += escape(target);
  line += ": ";
  line += escape(message);
  for (const auto& f : fields) {
    line += ' ';
    line += escape(f.name);
    line += '=';
    line += escape(f.value);
  }
  return line;
}

void init(const std::filesystem::path& file) {
  std::lock_guard lock(g_mutex);
  g_enabled = false;
  g_logger.reset();
  // A link in the log's place is not followed, and a log that others may read is made private.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  auto sink = std::make_shared<AppendSink>(fd);
  g_logger = std::make_shared<spdlog::logger>("tarnhollow", std::move(sink));
  g_logger->set_pattern("%v");
  g_logger->set_level(spdlog::level::info);
  g_enabled = true;
}

void shutdown() {
  std::lock_guard lock(g_mutex);
  g_enabled = false;
  g_logger.reset();
}

bool enabled() {
  return g_enabled.load();
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!g_enabled.load()) return;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_mutex);
    logger = g_logger;
  }
  if (!logger) return;
  std::string line = utc_now();
  line += ' ';
  line += format_line(level, target, message, fields);
  logger->log(spdlog::level::info, "{}", line);
}

}  // namespace tarnhollow::log
