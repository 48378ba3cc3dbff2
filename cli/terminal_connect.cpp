#include "cli/terminal_connect.hpp"

#include "core/api/credential.hpp"

namespace tarnhollow::cli {

TerminalPrompts console_prompts() {
  return {};
}

Result<uint32_t> connect_access(const TerminalAccessContext&, std::string_view, const api::Access&,
                                const ExecOptions&) {
  return fail("terminal: sessões de terminal ainda não disponíveis");
}

bool credential_store_available(const Config& config, const SecretString& access_token,
                                std::string_view workspace) {
  auto listing = api::credential::list_credentials(config, access_token, workspace);
  return !(listing && listing->kind == api::credential::CredentialList::Kind::NotConfigured);
}

}  // namespace tarnhollow::cli
