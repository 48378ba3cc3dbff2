// Until the terminal sessions are built, a terminal access is refused with a clear message;
// the prompts and the store question are the real ones.
#include "cli/terminal_connect.hpp"

#include "cli/prompt.hpp"
#include "core/api/credential.hpp"

namespace tarnhollow::cli {

TerminalPrompts console_prompts() {
  const prompt::Terminal terminal{0, 2};
  TerminalPrompts prompts;
  prompts.line = [terminal](std::string_view text) { return prompt::line(terminal, text, ""); };
  prompts.hidden = [terminal](std::string_view text) {
    return prompt::hidden(terminal, text, false);
  };
  prompts.confirm = [terminal](std::string_view text, bool default_yes) {
    return prompt::confirm(terminal, text, default_yes);
  };
  return prompts;
}

Result<uint32_t> connect_access(const TerminalAccessContext&, std::string_view, const api::Access&,
                                const ExecOptions&) {
  return fail("o acesso de terminal ainda não está disponível nesta versão do tarnhollow");
}

bool credential_store_available(const Config& config, const SecretString& access_token,
                                std::string_view workspace) {
  auto listing = api::credential::list_credentials(config, access_token, workspace);
  return !(listing && listing->kind == api::credential::CredentialList::Kind::NotConfigured);
}

}  // namespace tarnhollow::cli
