#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "cli/cli.hpp"
#include "cli/command_env.hpp"

namespace tarnhollow::cli {

// Runs every command but `skill` and `completion`: checks the service configuration, then routes
// the command to its handler. Returns the process exit code or the command's error.
Result<uint32_t> dispatch_command(const Cli& cli);

// The same with the given surroundings.
Result<uint32_t> dispatch_command_with(const Cli& cli, const CommandEnv& env);

}  // namespace tarnhollow::cli
