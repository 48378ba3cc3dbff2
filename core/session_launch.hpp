// Starting the session window program for one desktop or application access: its command line,
// the launch request on its standard input, and its first report line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/api_records.hpp"
#include "core/config.hpp"
#include "core/logon.hpp"
#include "core/records.hpp"
#include "core/session_reply.hpp"
#include "platform/process.hpp"

namespace tarnhollow {

// The path of `name` in the folder of the running executable.
inline Result<std::filesystem::path> sibling_exe_path(std::string_view name) {
  return platform::sibling_exe_path(name);
}

// What the session window shows for its access.
struct WindowIdentity {
  std::optional<api::AccessKind> kind;
  std::optional<std::string> name;
  std::optional<std::string> icon;  // standard Base64
};

// The identity of an access; the icon only when its bytes are known and at most 131,072.
WindowIdentity build_window_identity(std::optional<api::AccessKind> kind, std::string_view name,
                                     const std::vector<uint8_t>* icon);

}  // namespace tarnhollow

namespace tarnhollow::session_launch {

// Reads one line of the program's standard output through an 8 KiB buffer.
class OutputReader {
 public:
  explicit OutputReader(int fd) : fd_(fd) {}
  OutputReader(OutputReader&& o) noexcept;
  OutputReader& operator=(OutputReader&&) = delete;
  OutputReader(const OutputReader&) = delete;
  ~OutputReader();
  // The longest line taken: far beyond any report line (a message of a few MiB still comes
  // through), so that a program that writes on without a line feed cannot fill the launcher's
  // memory.
  static constexpr size_t kMaxLine = size_t{16} << 20;
  // The next line with its line feed, if one came; std::nullopt at the end of the output.
  // A failing read, bytes that are not UTF-8 or more than kMaxLine bytes without a line feed
  // fail.
  Result<std::optional<std::string>> read_line();

 private:
  int fd_;
  std::vector<char> buffer_ = std::vector<char>(8192);
  size_t begin_ = 0, end_ = 0;
};

struct LaunchedSession {
  platform::Child process;
  OutputReader output;
  Reply first_reply;
};

// The launch request on the program's standard input: everything that must not be on a
// command line. The launcher writes it and the session window program reads it with the two
// functions below, so both sides keep to one set of keys.
struct Opening {
  WindowIdentity identity;
  std::optional<identity::Stored> grant;  // the saved login; none when signed out
  Logon logon;
};

// The launch request line, without its line feed. Absent values are left out.
SecretString write_opening(const WindowIdentity& identity, const identity::Stored* grant,
                           const Logon& logon);
SecretString write_opening(const Opening& opening);

// Reads a launch request: one JSON object, keys in any order, unknown keys skipped; `grant`,
// `kind`, `name` and `icon` at most once each (null is none). The logon is the saved form when
// `credentialId` reads, else the typed form (`username` and `password` required, `domain` ""
// and `store` false when absent); a form with a key given twice does not read. Failure texts
// never quote the input: the request carries the saved login and may carry a password.
Result<Opening> read_opening(std::string_view text);

// A new startup token for one launch (the DESKTOP_STARTUP_ID the program is given): printable
// ASCII without spaces, never the same twice in this process.
std::string startup_id();

// Loads the saved login and launches with it (see below).
Result<LaunchedSession> launch_session(const std::filesystem::path& program, const Config& config,
                                       std::string_view workspace, std::string_view connection,
                                       const Logon& logon, const WindowIdentity& identity);

// Starts the program, hands it the request with the saved login `grant` (when there is one)
// and waits for its first report line. The program path must be absolute: the saved login is
// never handed to a program found by a search. The launch's copy of the login is wiped once
// the request is written, before the wait.
Result<LaunchedSession> launch_session_with(const std::filesystem::path& program,
                                            const Config& config, std::string_view workspace,
                                            std::string_view connection, const Logon& logon,
                                            const WindowIdentity& identity,
                                            std::optional<identity::Stored> grant);

LaunchOutcome reply_outcome(Reply reply);

}  // namespace tarnhollow::session_launch
