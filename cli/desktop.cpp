/*
 * Opens a desktop or application access by starting the session window program, and tries again
 * with a newly typed credential when the one in use is refused or no longer exists. One Logon
 * value carries the state of the loop: the id of a stored credential at first, or else what the
 * person typed, replaced by each new prompt. The first reply of the launched program decides
 * between success, another prompt and an error. Without a terminal on standard input nothing is
 * asked, and the outcomes that would lead to a prompt end the command with an error.
 */
#include "cli/desktop.hpp"

#include <fmt/format.h>

#include <ostream>

#include "cli/display.hpp"
#include "cli/terminal_connect.hpp"

namespace tarnhollow::cli {
namespace {

// The identity of the credential just used, as the person would type it.
std::string typed_identity(std::string_view domain, std::string_view username) {
  // An empty domain adds no backslash: "ana" stays "ana", while CORP and ana give "CORP\ana", a
  // form that prompt_credential can split again when the person accepts it as it stands.
  if (domain.empty()) return std::string(username);
  return std::string(domain) + "\\" + std::string(username);
}

}  // namespace

Result<Logon> prompt_credential(const prompt::Terminal& terminal, std::string_view initial,
                                bool updating, bool store_available) {
  TH_TRY(std::string who, prompt::line(terminal, "Usuário (DOMÍNIO\\usuário)", initial));
  TH_TRY(SecretString password, prompt::hidden(terminal, fmt::format("Senha de {}", who), false));
  // Stays false, with no question asked, when the workspace cannot keep credentials.
  bool store = false;
  if (store_available) {
    TH_TRY(store,
           prompt::confirm(
               terminal, updating ? "Atualizar a credencial guardada?" : "Guardar esta credencial?",
               true));
  }
  Logon::Typed typed;
  // Only the first backslash splits: "CORP\ana" gives domain CORP and user ana, "CORP\a\b" gives
  // user "a\b", and "ana@corp" stays whole as the user name.
  if (auto slash = who.find('\\'); slash != std::string::npos) {
    typed.domain = who.substr(0, slash);
    typed.username = who.substr(slash + 1);
  } else {
    typed.username = who;
  }
  typed.password = std::move(password);
  typed.store = store;
  return Logon{std::move(typed)};
}

Result<session_launch::LaunchedSession> launch_session_program(
    const Config& config, std::string_view workspace, std::string_view id, const Logon& logon,
    const WindowIdentity& identity, const CommandEnv& env) {
  // Both are asked for again on each attempt: the grant is moved into the launch, so a retry needs
  // one of its own.
  TH_TRY(auto program, env.session_program());
  TH_TRY(auto grant, env.saved_login());
  return session_launch::launch_session_with(program, config, workspace, id, logon, identity,
                                             std::move(grant));
}

Result<uint32_t> open_desktop_access(const RequestContext& context, std::string_view workspace,
                                     const api::Access& access, const CommandEnv& env) {
  // Filled by the first call of availability and reused by later prompts, so the lookup runs at
  // most once here, and not at all when no prompt is needed.
  std::optional<bool> store_available;
  auto availability = [&]() {
    if (!store_available)
      store_available = credential_store_available(context.config, context.token, workspace);
    return *store_available;
  };

  Logon logon;
  if (access.credential) {
    logon.value = Logon::Stored{access.credential->id};
  } else if (!env.stdin_is_terminal) {
    return fail(fmt::format(
        "\"{}\" não tem credencial em uso: escolha uma guardada com `-l <usuário>` (veja "
        "`tarnhollow credential ls`), guarde uma com `tarnhollow credential set`, ou rode num "
        "terminal para digitá-la.",
        safe_text(access.name)));
  } else {
    bool available = availability();
    TH_TRY(logon, prompt_credential(env.terminal, "", false, available));
  }

  const WindowIdentity identity = build_window_identity(access.type, access.name, nullptr);
  while (true) {
    // Lives outside the block so that the reply remains after the launched session is destroyed.
    session_launch::LaunchOutcome outcome;
    {
      // The child's pipe ends close when this attempt is over; the window keeps running.
      TH_TRY(auto launched,
             launch_session_program(context.config, workspace, access.id, logon, identity, env));
      outcome = session_launch::reply_outcome(std::move(launched.first_reply));
    }
    // The password went to the session window; only the name is needed from here on.
    if (auto* typed = std::get_if<Logon::Typed>(&logon.value)) typed->password.clear();
    if (std::holds_alternative<session_launch::LaunchOutcome::Connected>(outcome.value)) {
      *env.out << "Sessão aberta: " << safe_text(access.name) << "\n";
      env.out->flush();
      return uint32_t{0};
    }
    if (std::holds_alternative<session_launch::LaunchOutcome::CredentialRejected>(outcome.value)) {
      if (!env.stdin_is_terminal) return fail("O servidor recusou a credencial.");
      *env.err << "O servidor recusou a credencial.\n";
      env.err->flush();
      // The name offered again is the one typed last; the stored credential's owner is offered
      // only while nothing has been typed yet.
      std::string initial;
      if (const auto* typed = std::get_if<Logon::Typed>(&logon.value))
        initial = typed_identity(typed->domain, typed->username);
      else if (access.credential)
        initial = typed_identity(access.credential->domain, access.credential->username);
      bool available = availability();
      TH_TRY(logon, prompt_credential(env.terminal, initial, true, available));
      continue;
    }
    if (std::holds_alternative<session_launch::LaunchOutcome::CredentialNotFound>(outcome.value)) {
      if (!env.stdin_is_terminal)
        return fail(
            "A credencial guardada não existe mais: guarde outra com `tarnhollow credential set`, "
            "ou rode num terminal para digitá-la.");
      *env.err << "A credencial guardada não existe mais.\n";
      env.err->flush();
      // The stored entry is gone, so no name is offered and the question is about keeping a
      // credential, not updating one.
      bool available = availability();
      TH_TRY(logon, prompt_credential(env.terminal, "", false, available));
      continue;
    }
    if (std::holds_alternative<session_launch::LaunchOutcome::CredentialRequired>(outcome.value))
      return fail("A conexão caiu: conecte de novo.");
    // The one alternative expected here: std::get throws for any other, so a new kind of outcome
    // needs its own branch above.
    const auto& failed = std::get<session_launch::LaunchOutcome::LaunchFailed>(outcome.value);
    return fail(safe_text(failed.message));
  }
}

}  // namespace tarnhollow::cli
