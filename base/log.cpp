#include "base/log.hpp"
#include "base/log_through.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnhollow::log {
namespace {

using Clock = std::chrono::steady_clock;

std::string utc_now();

int open_log(const std::filesystem::path& file) {
  // A link in the log's place is not followed, and a log that others may read is made private.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  return fd;
}

// Appends each record with one write(2) on an O_APPEND descriptor, so that lines from the
// several programs that share the file never interleave. Keeps the file within its bound: the
// first program to find it full moves it aside and starts a new one; one that fills the new one
// as well stops.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AppendSink(int fd, std::filesystem::path file, uint64_t max_bytes)
      : fd_(fd), file_(std::move(file)), max_bytes_(max_bytes) {}
  ~AppendSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (fd_ < 0) return;
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    if (!room_for(line.size())) {
      std::string last = utc_now() + ' ' +
                         format_line(Level::Warn, "tarnhollow_base::log",
                                     "registro cheio: nada mais é escrito por este programa", {});
      last += '\n';
      put(last);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    put(line);
  }
  void flush_() override {}

 private:
  uint64_t size_of(int fd, struct stat& st) const {
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // False when the line does not fit even after moving a full file aside.
  bool room_for(size_t n) {
    struct stat mine {};
    if (size_of(fd_, mine) + n <= max_bytes_) return true;
    struct stat live {};
    const bool ours = ::stat(file_.c_str(), &live) == 0 && live.st_dev == mine.st_dev &&
                      live.st_ino == mine.st_ino;
    if (ours) {
      if (rotated_) return false;
      rotated_ = true;
      std::filesystem::path old = file_;
      old += ".1";
      if (::rename(file_.c_str(), old.c_str()) != 0) return false;
    }
    // Moved aside by us or by another program: continue in the new file.
    const int fd = open_log(file_);
    if (fd < 0) return false;
    ::close(fd_);
    fd_ = fd;
    return size_of(fd_, mine) + n <= max_bytes_;
  }

  void put(const std::string& line) {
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

  int fd_;
  std::filesystem::path file_;
  uint64_t max_bytes_;
  bool rotated_ = false;
};

// Lines of one kind within the current window.
struct Kind {
  Level level = Level::Info;
  std::string target, message;
  Clock::time_point start;
  size_t written = 0;
  size_t suppressed = 0;
};
// Kinds followed at once; beyond it, new kinds share one entry per level.
constexpr size_t MAX_KINDS = 1024;
// Part of a message that tells kinds apart.
constexpr size_t KIND_MESSAGE = 160;

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;
std::atomic<bool> g_enabled{false};
Limits g_limits;                      // guarded by g_mutex
std::map<std::string, Kind> g_kinds;  // guarded by g_mutex
Clock::time_point g_next_sweep;       // guarded by g_mutex

std::string suppressed_line(const Kind& k) {
  return format_line(k.level, k.target,
                     k.message + " (" + std::to_string(k.suppressed) + " repetidas suprimidas)",
                     {});
}

// With g_mutex held: the lines to write for this one (none when it is suppressed), after the
// reports of kinds whose window ended.
std::vector<std::string> admit(Level level, std::string_view target, std::string_view message,
                               std::initializer_list<Field> fields) {
  std::vector<std::string> out;
  const auto now = g_limits.clock ? g_limits.clock() : Clock::now();
  if (now >= g_next_sweep) {
    g_next_sweep = now + g_limits.window;
    for (auto it = g_kinds.begin(); it != g_kinds.end();) {
      if (now - it->second.start < g_limits.window) {
        ++it;
        continue;
      }
      if (it->second.suppressed > 0) out.push_back(suppressed_line(it->second));
      it = g_kinds.erase(it);
    }
  }
  std::string key(1, static_cast<char>('0' + static_cast<int>(level)));
  key += target;
  key += '\0';
  key += message.substr(0, KIND_MESSAGE);
  std::string_view kind_target = target, kind_message = message.substr(0, KIND_MESSAGE);
  auto it = g_kinds.find(key);
  if (it == g_kinds.end()) {
    if (g_kinds.size() >= MAX_KINDS) {
      // Kinds without end (texts that vary) share one budget per level.
      key.resize(1);
      kind_target = "tarnhollow_base::log";
      kind_message = "mensagens diversas";
      it = g_kinds.find(key);
    }
    if (it == g_kinds.end())
      it = g_kinds
               .emplace(key,
                        Kind{level, std::string(kind_target), std::string(kind_message), now, 0, 0})
               .first;
  }
  Kind& k = it->second;
  if (now - k.start >= g_limits.window) {
    if (k.suppressed > 0) out.push_back(suppressed_line(k));
    k.start = now;
    k.written = 0;
    k.suppressed = 0;
  }
  if (k.written >= g_limits.burst) {
    ++k.suppressed;
    return out;
  }
  ++k.written;
  out.push_back(format_line(level, target, message, fields));
  return out;
}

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

void init(const std::filesystem::path& file, Limits limits) {
  std::lock_guard lock(g_mutex);
  g_enabled = false;
  g_logger.reset();
  g_kinds.clear();
  g_limits = std::move(limits);
  g_next_sweep = {};
  int fd = open_log(file);
  if (fd < 0) return;
  auto sink = std::make_shared<AppendSink>(fd, file, g_limits.max_file_bytes);
  g_logger = std::make_shared<spdlog::logger>("tarnhollow", std::move(sink));
  g_logger->set_pattern("%v");
  g_logger->set_level(spdlog::level::info);
  g_enabled = true;
}

void shutdown() {
  std::lock_guard lock(g_mutex);
  // What was left out and not yet reported is reported before the file closes.
  if (g_logger)
    for (const auto& [key, k] : g_kinds)
      if (k.suppressed > 0)
        g_logger->log(spdlog::level::info, "{}", utc_now() + ' ' + suppressed_line(k));
  g_kinds.clear();
  g_enabled = false;
  g_logger.reset();
}

bool enabled() {
  return g_enabled.load();
}

namespace {
std::atomic<Writer> g_write_through{nullptr};
}  // namespace

void write_through(Writer program_write) {
  // Its own `write` would only call itself.
  if (program_write != &write) g_write_through.store(program_write);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (Writer through = g_write_through.load()) return through(level, target, message, fields);
  if (!g_enabled.load()) return;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(g_mutex);
    logger = g_logger;
    if (!logger) return;
    lines = admit(level, target, message, fields);
  }
  for (const auto& l : lines) logger->log(spdlog::level::info, "{}", utc_now() + ' ' + l);
}

}  // namespace tarnhollow::log
