// The account commands and the saved login, as the program uses them.
#include <unistd.h>

#include <iostream>

#include "cli/command_env.hpp"
#include "cli/service_commands.hpp"
#include "core/errors.hpp"
#include "core/session_launch.hpp"

namespace tarnhollow::cli {

Result<uint32_t> login_command(const Config&, const CommandEnv&) {
  return fail("o comando `tarnhollow login` ainda não está disponível nesta versão");
}

Result<uint32_t> logout_command(const Config&, const CommandEnv&) {
  return fail("o comando `tarnhollow logout` ainda não está disponível nesta versão");
}

CommandEnv process_env() {
  CommandEnv env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.stdin_fd = 0;
  env.stdin_is_terminal = prompt::is_terminal(0);
  env.terminal = prompt::Terminal{0, 2};
  env.access_token = [](const Config&) -> Result<SecretString> {
    return fail(to_error(IdentityError::NotLoggedIn));
  };
  env.saved_login = []() -> Result<std::optional<identity::Stored>> {
    return std::optional<identity::Stored>();
  };
  env.session_program = []() { return sibling_exe_path("tarnhollow-session"); };
  return env;
}

}  // namespace tarnhollow::cli
