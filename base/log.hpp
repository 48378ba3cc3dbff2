// Structured logging to the one shared log file. Each write is one line:
//   <UTC time> <LEVEL> <target>: <message> <field>=<value> ...
// Control characters in logged text are escaped so that no outside text can forge a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnhollow::log {

enum class Level { Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string_view value;
};

// What outside input can make a program write is bounded. Lines of one kind (level, target and
// message, fields aside) beyond `burst` within `window` are not written; the next line of any
// kind after that window says how many were left out. A file that reaches `max_file_bytes` is
// moved aside once (to "<name>.1", replacing an older one) and a new one started; a program
// that fills the new one too stops writing after a last line that says so.
struct Limits {
  size_t burst = 50;
  std::chrono::seconds window{60};
  uint64_t max_file_bytes = 8u << 20;
  std::function<std::chrono::steady_clock::time_point()> clock;  // tests: virtual time
};

// Opens `file` for appending (creating it with mode 0600). When it cannot be opened, logging
// stays off and the program goes on. Calling it again switches to the new file.
void init(const std::filesystem::path& file, Limits limits = {});
// Stops logging and closes the file.
void shutdown();
bool enabled();

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}

// The line `write` produces, without the time stamp and the line feed (for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);
// Escapes control characters (and DEL) as \n, \r, \t or \xNN; a backslash stays as it is.
std::string escape(std::string_view text);

}  // namespace tarnhollow::log
