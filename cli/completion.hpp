// Shell completion scripts, generated from the command tree of the grammar.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/grammar.hpp"

namespace tarnhollow::cli {

// The completion script of `shell` for the program `bin_name`: it completes commands,
// subcommands, options and the closed value sets, and leaves hidden commands out.
std::string generate_completion(CompletionShell shell, const TreeCommand& tree,
                                std::string_view bin_name);

}  // namespace tarnhollow::cli
