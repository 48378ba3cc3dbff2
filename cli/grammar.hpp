// The command tree of `tarnhollow`: parsing the process arguments into `Cli`, and a plain
// description of the same tree for the completion generator.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "core/api_records.hpp"

namespace tarnhollow::cli {

// Exit code of every failure of the program itself, parse errors included.
inline constexpr int kFailureExitCode = 255;

struct TreeOption {
  std::vector<std::string> names;  // "--json", "-c"...
  std::string help;
  bool takes_value = false;
  std::string value_name;
  std::vector<std::string> values;  // the accepted values, when the set is closed
};

struct TreePositional {
  std::string name;
  std::vector<std::string> values;
};

struct TreeCommand {
  std::string name;
  std::string about;
  bool hidden = false;
  std::vector<TreeOption> options;
  std::vector<TreePositional> positionals;
  std::vector<TreeCommand> subcommands;
};

// What the parse ends with: the command line, or the exit code once the parser has printed the
// help, the version or its error.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// Parses the process arguments (program path first). Help and the version go to `out`, usage
// errors and the help shown in their place to `err`. The environment is read while the tree is
// built.
ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err);

// The tree as it is built for parsing, for the completion generator.
TreeCommand command_tree();

// Whether a saved credential answers to the `-l` value split into a user name and an optional
// domain: ASCII letters compare without regard to case, and an absent domain matches every
// domain, while a given one (even empty) must match.
bool credential_matches_user(const api::credential::StoredCredential& saved, std::string_view user,
                             std::optional<std::string_view> domain);

}  // namespace tarnhollow::cli
