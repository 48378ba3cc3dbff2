// The commands that talk to the service. Each takes the parsed command line and returns the
// exit code or the error that the entry prints.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "cli/cli.hpp"

namespace tarnhollow::cli {

// Checks --api-url and --issuer before any command runs.
Status check_service_configuration(const Cli& cli);

Result<uint32_t> login_command(const Cli& cli);
Result<uint32_t> logout_command(const Cli& cli);
Result<uint32_t> ls_command(const Cli& cli, const LsCommand& command);
Result<uint32_t> connect_command(const Cli& cli, const ConnectCommand& command);
Result<uint32_t> workspace_command(const Cli& cli, const WorkspaceCommand& command);
Result<uint32_t> credential_command(const Cli& cli, const CredentialCommand& command);

}  // namespace tarnhollow::cli
