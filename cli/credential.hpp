// `tarnhollow credential`: list, save, generate and remove the credentials that the service
// keeps for a workspace. Secrets come only from standard input or a hidden prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "cli/cli.hpp"
#include "cli/command_env.hpp"
#include "core/config.hpp"

namespace tarnhollow::cli {

Result<uint32_t> credential_command(const Config& config,
                                    const std::optional<std::string>& workspace,
                                    const CredentialCommand& command, const CommandEnv& env);

// The service's known refusal codes in words; any other error unchanged.
Error credential_error_message(Error error);

// The error of a failed key import, with the hint about --passphrase-stdin when a key may have
// needed a passphrase that could not be asked for.
Error passphrase_hint(Error error, const SecretString& passphrase, bool stdin_is_terminal,
                      bool passphrase_stdin);

// All of `fd` to its end; it must be UTF-8.
Result<SecretString> read_to_end(int fd);

// Removes one trailing line feed, with a carriage return right before it.
void trim_line_end(SecretString& text);

}  // namespace tarnhollow::cli
