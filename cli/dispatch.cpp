/*
 * Routes a parsed command to its handler and returns the handler's exit code or error. The service
 * configuration comes first, then a visit over the command variant picks the branch. Most branches
 * hand the configuration and the given surroundings to a service command, while the two PATH
 * commands work only on the folder of the executable.
 */
#include "cli/dispatch.hpp"

#include "base/log.hpp"
#include "cli/credential.hpp"
#include "cli/path_env.hpp"
#include "cli/service_commands.hpp"
#include "platform/process.hpp"
#include "platform/user_path.hpp"

namespace tarnhollow::cli {
namespace {

constexpr std::string_view kTarget = "tarnhollow_cli";

// Writes the command's name without its arguments, so user names, ids and remote command lines
// stay out of this entry.
void log_command(const Cli& cli) {
  log::info(kTarget, "comando: " + command_name(cli.command));
}

// The folder is taken from the running executable, not from an argument or the working directory.
// Each step returns its error at once, so the edit runs only with a known folder and an open
// store.
Result<uint32_t> edit_own_folder_in_user_path(path_env::Edit edit) {
  TH_TRY(auto exe, platform::current_exe());
  auto folder = exe.parent_path();
  // A path without a folder part would otherwise hand an empty entry to the PATH edit.
  if (folder.empty()) return fail("não achei a pasta do próprio executável");
  TH_TRY(auto store, platform::open_user_path_store());
  TH_TRY_VOID(path_env::edit_user_path(*store, folder.string(), edit));
  return uint32_t{0};
}

// Joins the lambdas into one callable with an overload for each command type. std::visit must
// accept every alternative, so a command type without a lambda below stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler work out the template arguments from the lambdas, whose types have no names to
// write.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Result<uint32_t> dispatch_command(const Cli& cli) {
  return dispatch_command_with(cli, process_env());
}

Result<uint32_t> dispatch_command_with(const Cli& cli, const CommandEnv& env) {
  // An error here ends any command before it is logged or run, even the PATH edits, which make no
  // use of the configuration.
  TH_TRY(Config config, service_configuration(cli));
  return std::visit(Overloaded{
                        [&](const LoginCommand&) -> Result<uint32_t> {
                          log_command(cli);
                          return login_command(config, env);
                        },
                        [&](const LogoutCommand&) -> Result<uint32_t> {
                          log_command(cli);
                          return logout_command(config, env);
                        },
                        [&](const LsCommand& c) -> Result<uint32_t> {
                          log_command(cli);
                          return ls_command(config, cli, c, env);
                        },
                        [&](const ConnectCommand& c) -> Result<uint32_t> {
                          log_command(cli);
                          return connect_command(config, cli, c, env);
                        },
                        [&](const WorkspaceGroup& w) -> Result<uint32_t> {
                          log_command(cli);
                          return workspace_command(config, cli, w.command, env);
                        },
                        // Logs its own events.
                        [&](const CredentialGroup& c) -> Result<uint32_t> {
                          return credential_command(config, cli.workspace, c.command, env);
                        },
                        [&](const AddToUserPathCommand&) -> Result<uint32_t> {
                          return edit_own_folder_in_user_path(path_env::Edit::Add);
                        },
                        [&](const RemoveFromUserPathCommand&) -> Result<uint32_t> {
                          return edit_own_folder_in_user_path(path_env::Edit::Remove);
                        },
                        // Answered by the entry before any dispatch.
                        [&](const SkillCommand&) -> Result<uint32_t> {
                          return fail("skill não passa pelo despacho");
                        },
                        [&](const CompletionCommand&) -> Result<uint32_t> {
                          return fail("completion não passa pelo despacho");
                        },
                    },
                    cli.command);
}

}  // namespace tarnhollow::cli
