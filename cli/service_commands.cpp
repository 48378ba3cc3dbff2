// The service client is not linked into this program yet: these commands are parsed in full and
// then refuse to run with a clear message. Their real bodies replace the ones below.
#include "cli/service_commands.hpp"

namespace tarnhollow::cli {
namespace {

Result<uint32_t> not_available(const CliCommand& command) {
  return fail("o comando `tarnhollow " + command_name(command) +
              "` ainda não está disponível nesta versão");
}

}  // namespace

Status check_service_configuration(const Cli&) {
  return {};
}

Result<uint32_t> login_command(const Cli& cli) {
  return not_available(cli.command);
}
Result<uint32_t> logout_command(const Cli& cli) {
  return not_available(cli.command);
}
Result<uint32_t> ls_command(const Cli& cli, const LsCommand&) {
  return not_available(cli.command);
}
Result<uint32_t> connect_command(const Cli& cli, const ConnectCommand&) {
  return not_available(cli.command);
}
Result<uint32_t> workspace_command(const Cli& cli, const WorkspaceCommand&) {
  return not_available(cli.command);
}
Result<uint32_t> credential_command(const Cli& cli, const CredentialCommand&) {
  return not_available(cli.command);
}

}  // namespace tarnhollow::cli
