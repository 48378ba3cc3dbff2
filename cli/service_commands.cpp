/*
 * Runs the listing, workspace and connect commands against the service. Each gets an access token
 * through the command environment, bundles it with the configuration, and passes that bundle to
 * the workspace and catalog lookups. Listings write to the environment's output stream and flush
 * it, while connect hands the chosen access to the terminal or the desktop path and returns that
 * path's result. Failures return early as errors.
 */
#include "cli/service_commands.hpp"

#include <fmt/format.h>

#include <ostream>

#include "base/json.hpp"
#include "cli/desktop.hpp"
#include "cli/display.hpp"
#include "cli/listing.hpp"
#include "cli/resolve.hpp"
#include "cli/terminal_connect.hpp"
#include "core/api.hpp"
#include "core/state.hpp"
#include "core/update/update.hpp"
#include "core/version.hpp"

namespace tarnhollow::cli {
namespace {

// 16 KiB, the figure quoted in the error text of `connect_command`, so both must change together.
// A command of exactly 16384 bytes still passes.
constexpr size_t kMaxCommandBytes = 16384;

// The bundle holds its own copy of the configuration and takes over the token.
Result<RequestContext> request_context(const Config& config, const CommandEnv& env) {
  TH_TRY(SecretString token, env.access_token(config));
  return RequestContext{config, std::move(token)};
}

}  // namespace

Result<Config> service_configuration(const Cli& cli) {
  return config::new_(cli.api_url, cli.issuer);
}

Result<uint32_t> ls_command(const Config& config, const Cli& cli, const LsCommand& command,
                            const CommandEnv& env) {
  TH_TRY(RequestContext ctx, request_context(config, env));
  TH_TRY(std::string workspace, require_workspace(cli.workspace, ctx));
  TH_TRY(auto entries, api::fetch_catalog(ctx.config, ctx.token, workspace));
  if (command.json)
    *env.out << json::to_string(accesses_to_json(entries, workspace)) << "\n";
  else
    print_access_table(*env.out, entries);
  env.out->flush();
  return uint32_t{0};
}

Result<uint32_t> workspace_command(const Config& config, const Cli& cli,
                                   const WorkspaceCommand& command, const CommandEnv& env) {
  TH_TRY(RequestContext ctx, request_context(config, env));
  if (const auto* ls = std::get_if<WorkspaceLs>(&command)) {
    TH_TRY(std::optional<std::string> saved, state::load_workspace());
    // The option wins over the saved alias, but only to tell the listing which workspace is
    // current; nothing is saved here.
    std::optional<std::string> current = cli.workspace ? cli.workspace : saved;
    TH_TRY(auto workspaces, fetch_workspaces(ctx));
    if (ls->json)
      *env.out << json::to_string(workspaces_to_json(workspaces, current)) << "\n";
    else
      print_workspace_lines(*env.out, workspaces, current);
    env.out->flush();
    return uint32_t{0};
  }
  // `std::get` throws when the variant holds another type, so a new kind of workspace command
  // needs its own branch above.
  const auto& use = std::get<WorkspaceUse>(command);
  TH_TRY(auto workspaces, fetch_workspaces(ctx));
  for (const auto& w : workspaces) {
    if (w.alias != use.alias) continue;
    // The alias is saved only after it was found, by exact comparison, among the user's
    // workspaces, so an unknown one leaves the saved choice as it was.
    TH_TRY_VOID(state::select_workspace(use.alias));
    *env.out << "Workspace atual: " << use.alias << "\n";
    env.out->flush();
    return uint32_t{0};
  }
  return fail(
      fmt::format("Workspace \"{}\" não encontrado. Veja `tarnhollow workspace ls`.", use.alias));
}

Result<uint32_t> connect_command(const Config& config, const Cli& cli,
                                 const ConnectCommand& command, const CommandEnv& env) {
  // Checks that need no token come first: command size, minimum version, then the form of the
  // link.
  if (command.command) {
    if (command.command->empty()) return fail("O comando de -c não pode ser vazio.");
    if (command.command->size() > kMaxCommandBytes)
      return fail(
          "O comando passa de 16 KiB. Mande o script pelo stdin, ex.: `tarnhollow connect "
          "<acesso> -c 'bash -s' < script.sh`.");
  }
  if (auto minimum = update::required_version(config, kVersion))
    return fail(fmt::format(
        "Esta versão do tarnhollow está desatualizada (mínima: {}). Atualize antes de conectar.",
        *minimum));
  TH_TRY(auto link, parse_access_link(command.acesso));
  TH_TRY(RequestContext ctx, request_context(config, env));
  std::string workspace;
  // A link names its own workspace, so the `cli.workspace` option is not consulted for it.
  if (link) {
    TH_TRY(workspace, workspace_from_link(*link, ctx));
  } else {
    TH_TRY(workspace, require_workspace(cli.workspace, ctx));
  }
  TH_TRY(auto entries, api::fetch_catalog(ctx.config, ctx.token, workspace));
  const bool console = env.stdin_is_terminal;
  api::Access access;
  // With a command to run, only an exact id or name is accepted, since a question could not be
  // answered by a script. Without one, a loose name may open the list when standard input is a
  // terminal.
  if (link) {
    TH_TRY(access, access_from_link(*link, entries));
  } else if (!command.command) {
    TH_TRY(access, resolve_access(entries, command.acesso, console, env.terminal));
  } else {
    TH_TRY(access, resolve_access_strict(entries, command.acesso));
  }
  // Replaces the credential on the local copy of the access, so the choice lasts for this
  // connection only.
  if (command.user) {
    TH_TRY(access.credential, choose_user_credential(*command.user, ctx, workspace));
  }
  if (access.type == api::AccessKind::Terminal) {
    // The lambda asks for the access token anew on each call. It holds `env` and `config` by
    // reference, so it must not be kept beyond this function.
    TerminalAccessContext terminal{ctx.config, ctx.token,
                                   [&env, &config]() { return env.access_token(config); }, console,
                                   TerminalPrompts{}};
    return connect_access(terminal, workspace, access, ExecOptions{command.command, command.tty});
  }
  // Desktop and application accesses cannot run a command, so `-c` is refused here instead of
  // being dropped silently.
  if (command.command)
    return fail(fmt::format(
        "\"{}\" é um acesso de {}: a execução (-c) só existe em acesso de terminal. Use um acesso "
        "de terminal do mesmo device (veja `tarnhollow ls --json`).",
        safe_text(access.name), kind_word(access.type)));
  return open_desktop_access(ctx, workspace, access, env);
}

}  // namespace tarnhollow::cli
