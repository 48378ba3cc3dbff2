// The commands that talk to the service: the account commands, the listings, the workspace
// choice and `connect`. Each returns the exit code or the error that the entry prints.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "cli/cli.hpp"
#include "cli/command_env.hpp"
#include "core/config.hpp"

namespace tarnhollow::cli {

// --api-url and --issuer checked, before any command runs.
Result<Config> service_configuration(const Cli& cli);

Result<uint32_t> login_command(const Config& config, const CommandEnv& env);
Result<uint32_t> logout_command(const Config& config, const CommandEnv& env);
Result<uint32_t> ls_command(const Config& config, const Cli& cli, const LsCommand& command,
                            const CommandEnv& env);
Result<uint32_t> workspace_command(const Config& config, const Cli& cli,
                                   const WorkspaceCommand& command, const CommandEnv& env);
Result<uint32_t> connect_command(const Config& config, const Cli& cli,
                                 const ConnectCommand& command, const CommandEnv& env);

}  // namespace tarnhollow::cli
