// The account commands and the saved login, as the program uses them.
#include <iostream>

#include "base/log.hpp"
#include "cli/command_env.hpp"
#include "cli/service_commands.hpp"
#include "core/chosen_language.hpp"
#include "core/i18n.hpp"
#include "core/identity.hpp"
#include "core/session_launch.hpp"

namespace tarnhollow::cli {

Result<uint32_t> login_command(const Config& config, const CommandEnv& env) {
  // The address is printed and flushed before interactive_login, both so that it is visible while
  // the login runs and because pending is moved away by that call.
  TH_TRY(identity::PendingLogin pending, identity::authorization_url(config));
  *env.err << "Abrindo o navegador para o login. Se ele não abrir, acesse:\n"
           << pending.authorization_url.href() << "\n";
  env.err->flush();
  TH_TRY(SecretString token, identity::interactive_login(std::move(pending), config));
  // Only the success of the login matters here, so the token is cleared at once and never printed.
  token.clear();
  *env.out << "Login feito.\n";
  env.out->flush();
  return uint32_t{0};
}

Result<uint32_t> logout_command(const Config&, const CommandEnv& env) {
  TH_TRY(identity::SignOut done, identity::logout());
  // All three outcomes, including a refused sign-out, return exit code 0; only a failure of logout
  // itself leaves early through TH_TRY.
  switch (done) {
    case identity::SignOut::NothingSaved:
      *env.out << "Você não estava logado.\n";
      break;
    case identity::SignOut::Ended:
      *env.out << "Sessão encerrada.\n";
      break;
    case identity::SignOut::Refused:
      *env.out << i18n::t(i18n::chosen_language(), "notices.signOutRefused") << '\n';
      break;
  }
  env.out->flush();
  return uint32_t{0};
}

CommandEnv process_env() {
  CommandEnv env;
  // The environment borrows the standard streams, which live as long as the program.
  env.out = &std::cout;
  env.err = &std::cerr;
  env.stdin_fd = 0;
  env.stdin_is_terminal = prompt::is_terminal(0);
  env.terminal = prompt::Terminal{0, 2};
  // These are functions, so building the environment looks up no token or login; that happens when
  // a command calls them.
  env.access_token = [](const Config& config) { return identity::access_token(config); };
  env.saved_login = []() { return identity::load_stored(); };
  env.session_program = []() { return sibling_exe_path("tarnhollow-session"); };
  return env;
}

}  // namespace tarnhollow::cli
