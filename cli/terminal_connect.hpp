// `connect` of a terminal access: the logon choice, the terminal token, the connection and the
// interactive or one-command session, turned into the command's exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/api_records.hpp"
#include "core/config.hpp"

namespace tarnhollow::cli {

// The `-c` and `-t` values of `connect`.
struct ExecOptions {
  std::optional<std::string> command;
  bool tty = false;
};

// The prompts with which a credential is typed, drawn on the standard error terminal. Each
// gives the answer or the prompt's failure (for instance when there is no terminal).
struct TerminalPrompts {
  std::function<Result<std::string>(std::string_view text)> line;
  std::function<Result<SecretString>(std::string_view text)> hidden;
  std::function<Result<bool>(std::string_view text, bool default_yes)> confirm;
};

// Plain prompts on the standard error terminal, reading the keys from standard input.
TerminalPrompts console_prompts();

// Obtains a fresh access token for the saved login; used only to report a refused credential.
using AccessTokenFn = std::function<Result<SecretString>()>;

// What the dispatcher lends to a terminal `connect`.
struct TerminalAccessContext {
  const Config& config;
  // The access token obtained for the saved login when the command started.
  const SecretString& access_token;
  AccessTokenFn renew_access_token;
  bool stdin_is_terminal = false;
  // Empty members take the console prompts.
  TerminalPrompts prompts;
};

// Runs `connect` for an access of type "terminal" whose credential in use has already been
// chosen (`-l` applied). Gives the exit status (0 to 255) or the command's error. The command
// text limits (empty, over 16 KiB) are the dispatcher's to check before any service call.
Result<uint32_t> connect_access(const TerminalAccessContext& context, std::string_view workspace,
                                const api::Access& access, const ExecOptions& options);

// Whether the workspace keeps saved credentials: false only when the service says it does not;
// any other failure of the listing counts as true.
bool credential_store_available(const Config& config, const SecretString& access_token,
                                std::string_view workspace);

}  // namespace tarnhollow::cli
