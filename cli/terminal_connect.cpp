/*
 * Carries one connection to an access from logon to exit status. connect_access makes a one-time
 * key, settles on a stored or typed credential, and trades both with the api for a token and a
 * credential sealed for the agent. It then connects, runs either a single command or the
 * interactive shell, and turns the session's outcome into an exit code or an error message. The
 * order matters: the token request needs the public half of the key, and the connection needs the
 * private half together with the token.
 */
#include "cli/terminal_connect.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli/prompt.hpp"
#include "cli/terminal/connection.hpp"
#include "cli/terminal/session.hpp"
#include "core/api/connection.hpp"
#include "core/api/credential.hpp"
#include "core/logon.hpp"

namespace tarnhollow::cli {
namespace {

constexpr std::string_view kTarget = "tarnhollow_cli::terminal";

// Fills in only the prompts the caller left unset, so a caller can replace one and keep the
// console for the others.
TerminalPrompts complete(TerminalPrompts prompts) {
  TerminalPrompts console = console_prompts();
  if (!prompts.line) prompts.line = console.line;
  if (!prompts.hidden) prompts.hidden = console.hidden;
  if (!prompts.confirm) prompts.confirm = console.confirm;
  return prompts;
}

Result<Logon> typed_logon(const TerminalAccessContext& context, std::string_view workspace) {
  TerminalPrompts prompts = complete(context.prompts);
  Logon::Typed typed;
  // An empty answer asks again, while a failed prompt leaves the function through TH_TRY, so the
  // loop cannot spin on a broken input.
  while (typed.username.empty()) {
    TH_TRY(typed.username, prompts.line("Usuário"));
  }
  while (typed.password.empty()) {
    TH_TRY(typed.password, prompts.hidden("Senha"));
  }
  typed.store = false;
  // The question is put only where saving could work; otherwise `store` stays false and the user
  // is not asked.
  if (credential_store_available(context.config, context.access_token, workspace)) {
    TH_TRY(typed.store, prompts.confirm("Guardar esta credencial?", true));
  }
  return Logon{std::move(typed)};
}

std::string term_value() {
  const char* term = std::getenv("TERM");
  // A value that is not UTF-8 could not stand in JSON text, which is how exec_request_json carries
  // the terminal name. An unset one gets the same fallback.
  if (term != nullptr && text::is_utf8(term)) return term;
  return "xterm-256color";
}

// Best effort: each failure is only logged, so the caller can still show its own message about the
// refusal. A missing renew_access_token counts as a failed renewal and ends the report too.
void report_refusal(const TerminalAccessContext& context, std::string_view workspace,
                    const api::Access& access) {
  auto fresh = context.renew_access_token ? context.renew_access_token()
                                          : Result<SecretString>(fail("sem renovação de sessão"));
  if (!fresh) {
    log::warn(kTarget,
              "não foi possível renovar a sessão para relatar a recusa: " + fresh.error().chain());
    return;
  }
  auto reported =
      api::connection::report_auth_result(context.config, *fresh, workspace, access.id, true);
  if (!reported)
    log::warn(kTarget,
              "não foi possível relatar a recusa da credencial: " + reported.error().chain());
}

}  // namespace

TerminalPrompts console_prompts() {
  const prompt::Terminal terminal{0, 2};
  TerminalPrompts prompts;
  // The lambdas capture `terminal` by copy because they outlive this function.
  prompts.line = [terminal](std::string_view text) { return prompt::line(terminal, text, ""); };
  prompts.hidden = [terminal](std::string_view text) {
    return prompt::hidden(terminal, text, false);
  };
  prompts.confirm = [terminal](std::string_view text, bool default_yes) {
    return prompt::confirm(terminal, text, default_yes);
  };
  return prompts;
}

bool credential_store_available(const Config& config, const SecretString& access_token,
                                std::string_view workspace) {
  auto listing = api::credential::list_credentials(config, access_token, workspace);
  // Only a listing that succeeds and says NotConfigured rules the store out. When the listing
  // itself fails the answer is true, so the user is still offered to save.
  return !(listing && listing->kind == api::credential::CredentialList::Kind::NotConfigured);
}

Result<uint32_t> connect_access(const TerminalAccessContext& context, std::string_view workspace,
                                const api::Access& access, const ExecOptions& options) {
  // Checked before any key is made or request sent. A command can run without a terminal, the
  // shell cannot.
  if (!context.stdin_is_terminal && !options.command)
    return fail(
        "O terminal interativo precisa de um terminal (TTY). Para rodar um comando, use "
        "`tarnhollow connect <acesso> -c '<comando>'`.");

  TH_TRY(terminal::EphemeralKey key, terminal::new_ephemeral_key());
  const std::string browser_public_key = key.point_base64();

  Logon logon;
  // A credential already attached to the access wins and nothing is asked. Typing one needs a
  // terminal, so without it the call stops here even when a command was given.
  if (access.credential) {
    logon.value = Logon::Stored{access.credential->id};
  } else if (!context.stdin_is_terminal) {
    key.wipe();
    return fail("\"" + access.name +
                "\" não tem credencial em uso: escolha uma guardada com `-l <usuário>` (veja "
                "`tarnhollow credential ls`), guarde uma com `tarnhollow credential set`, ou "
                "rode num terminal para digitá-la.");
  } else {
    auto typed = typed_logon(context, workspace);
    if (!typed) {
      key.wipe();
      return fail(typed.error());
    }
    logon = std::move(*typed);
  }

  std::optional<std::string_view> command;
  if (options.command) command = *options.command;
  auto token =
      api::connection::request_terminal_token(context.config, context.access_token, workspace,
                                              access.id, browser_public_key, logon, command);
  // Runs before the result is examined, so the typed password is erased whether or not the request
  // succeeded.
  zeroize_logon_password(logon);
  if (!token) {
    key.wipe();
    return fail(token.error());
  }
  if (!token->sealed_credential) {
    key.wipe();
    return fail("a api não entregou a credencial lacrada para o agente.");
  }

  TH_TRY(terminal::TerminalConnection connection,
         terminal::terminal_connect(key, token->proxy_address, terminal::kTerminalOrigin,
                                    token->token, token->grant.view(), token->agent_public_key));

  // Holds references and a view, not copies; they stay valid because both session modes return
  // before this function does.
  terminal::ReportContext report{context.config, context.access_token, workspace, access};
  // A starting value only, replaced in both branches below.
  Result<terminal::SessionOutcome> outcome = fail("sessão não iniciada");
  if (options.command) {
    outcome =
        terminal::run_remote_command(std::move(connection), std::move(*token->sealed_credential),
                                     {*options.command, options.tty}, report);
  } else {
    outcome = terminal::run_interactive_terminal(std::move(connection), term_value(),
                                                 std::move(*token->sealed_credential), access.name,
                                                 report);
  }
  if (!outcome) return fail(outcome.error());

  // Looked at before the exit code, so that a refused credential is not passed off as an ordinary
  // exit status.
  if (outcome->logon_failed && !outcome->logon_reported) {
    report_refusal(context, workspace, access);
    return fail("O alvo recusou a credencial.");
  }
  // Keeps the low 8 bits, the range of a process exit status: -1 becomes 255, 259 becomes 3 and
  // 256 becomes 0.
  if (outcome->exit) return static_cast<uint32_t>(static_cast<uint64_t>(*outcome->exit) & 0xff);
  // Neither an exit code nor a close code counts as a normal end.
  if (!outcome->close_code) return uint32_t{0};
  const std::string& code = *outcome->close_code;
  if (code == "IDLE") return fail("Sessão encerrada por inatividade (60 min sem tráfego).");
  if (code == "COMMAND_MISMATCH")
    return fail("O agente recusou o comando: ele não bate com o que a api autorizou.");
  // Codes without a message of their own are shown as received.
  return fail("Sessão encerrada: " + code + ".");
}

}  // namespace tarnhollow::cli
