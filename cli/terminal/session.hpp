// What the two session modes share: how a session ended, what they need for the "OK" logon
// report, and the two modes themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "cli/terminal/connection.hpp"
#include "core/api_records.hpp"
#include "core/config.hpp"

namespace tarnhollow::terminal {

struct SessionOutcome {
  std::optional<int64_t> exit;
  std::optional<std::string> close_code;
  bool logon_reported = false;
  bool logon_failed = false;
};

// The request context, workspace and access with which a mode reports the logon as accepted.
struct ReportContext {
  const Config& config;
  const SecretString& access_token;  // obtained when the command started
  std::string_view workspace;
  const api::Access& access;
};

// Reports "OK" for the access; the reply and any failure are dropped.
void report_logon_accepted(const ReportContext& context);

struct RemoteOptions {
  std::string command;
  bool tty = false;
};

// Runs one command on the device: standard input forwarded until it ends, remote output and
// error on the local ones. Always ends the connection.
Result<SessionOutcome> run_remote_command(TerminalConnection connection,
                                          SecretString sealed_credential,
                                          const RemoteOptions& options,
                                          const ReportContext& context);

// The local escape "~." at the start of a line.
struct EscapeState {
  bool at_line_start = true;
  bool tilde_pending = false;
};
struct EscapeResult {
  bool disconnect = false;
  std::vector<uint8_t> bytes;  // empty: nothing to send
};
EscapeResult escape_filter(EscapeState& state, std::span<const uint8_t> key);

// The interactive shell on the console. Always ends the connection and restores the console.
Result<SessionOutcome> run_interactive_terminal(TerminalConnection connection,
                                                std::string_view term,
                                                SecretString sealed_credential,
                                                std::string_view access_name,
                                                const ReportContext& context);

}  // namespace tarnhollow::terminal
