/*
 * Starts a console that runs `tarnhollow connect` for one access. Both identifiers are validated
 * before anything is located or started, then the sibling executable is found, the console opened
 * and its child moved to a waiter. Success means that the console was opened; it says nothing
 * about whether the connection inside it worked.
 */
#include "core/terminal_launcher.hpp"

#include "base/log.hpp"
#include "core/api.hpp"
#include "platform/process.hpp"

namespace tarnhollow {

std::vector<std::string> terminal_command_args(const std::filesystem::path& program,
                                               std::string_view access_id,
                                               std::string_view workspace) {
  return {program.string(), "connect", std::string(access_id), "--workspace",
          std::string(workspace)};
}

Status open_terminal(std::string_view access_id, std::string_view workspace, std::string_view title,
                     Language language) {
  // Checked before the access id, so when both are bad the error names the workspace.
  TH_TRY(std::string ws, api::validate_id("Workspace inválido", workspace));
  TH_TRY(std::string id, api::validate_id("Conexão inválida", access_id));
  auto program = platform::sibling_exe_path("tarnhollow");
  if (!program)
    return fail(std::move(program).error().context("não foi possível localizar o tarnhollow"));
  auto args = terminal_command_args(*program, id, ws);
  // open_console takes the program separately, so args[0] is dropped and four arguments stay:
  // connect, the id, --workspace and the alias.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  platform::ConsoleOptions console;
  console.title = std::string(title);
  // The first of the preferred-language variables: the program resolves to what it names.
  if (language == Language::En) console.env.push_back("LANGUAGE=en");
  // Language::System matches neither test and adds no variable.
  if (language == Language::Pt) console.env.push_back("LANGUAGE=pt");
  auto child = platform::open_console(*program, rest, console);
  if (!child) {
    // The person sees "could not open the terminal: <this>"; the cause itself is the message.
    log::warn("tarnhollow_core::terminal_launcher", "terminal not opened",
              {{"reason", child.error().chain()}});
    return fail(std::move(child).error());
  }
  platform::child_waiter(std::move(*child));
  return {};
}

}  // namespace tarnhollow
