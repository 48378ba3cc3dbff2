#include "core/identity/stored.hpp"

#include <chrono>

#include "base/base64.hpp"
#include "base/form_urlencoded.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "core/identity/dpop.hpp"
#include "core/identity/token.hpp"
#include "core/vault.hpp"

namespace tarnhollow::identity {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

Result<SecretBytes> decode_key(const Stored& stored) {
  auto bytes = base64::decode_url(stored.dpop_key.view());
  if (!bytes) return fail("a chave DPoP guardada não é base64url válido");
  return SecretBytes::adopt(std::move(*bytes));
}

}  // namespace

Result<std::optional<Stored>> load_stored() {
  TH_TRY(std::optional<SecretString> sealed, vault::open());
  if (!sealed) return std::optional<Stored>();
  auto stored = Stored::deserialize_slice(sealed->view());
  if (!stored) {
    log::warn(kLogTarget, "conteúdo do cofre ilegível; tratado como sem login");
    return std::optional<Stored>();
  }
  return std::optional<Stored>(std::move(*stored));
}

Status save_stored(const Stored& stored) {
  SecretString text = stored.serialize();
  return vault::seal(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<Renewal> refresh_session(std::string_view issuer, const Stored& stored) {
  if (stored.issuer != issuer) {
    log::warn(kLogTarget,
              "o login guardado é de outro issuer (" + outside_text(stored.issuer) + ")");
    return fail(to_error(IdentityError::NotLoggedIn));
  }
  TH_TRY(SecretBytes key, decode_key(stored));
  const form::Pair pairs[] = {{"grant_type", "refresh_token"},
                              {"refresh_token", stored.refresh_token.view()}};
  TH_TRY(Tokens tokens, token_request(issuer, key.span(), pairs));
  log::info(kLogTarget, "sessão renovada");
  Renewal renewal;
  renewal.access_token = std::move(tokens.access_token);
  if (tokens.refresh_token && !(*tokens.refresh_token == stored.refresh_token))
    renewal.refresh_token = std::move(tokens.refresh_token);
  return renewal;
}

Result<SecretString> access_token(const Config& config) {
  TH_TRY(std::optional<Stored> stored, load_stored());
  if (!stored) return fail(to_error(IdentityError::NotLoggedIn));
  TH_TRY(Renewal renewal, refresh_session(config.issuer.href(), *stored));
  if (renewal.refresh_token) {
    stored->refresh_token = std::move(*renewal.refresh_token);
    TH_TRY_VOID(save_stored(*stored));
  }
  return std::move(renewal.access_token);
}

Result<bool> logout_request(const Stored& stored) {
  TH_TRY(url::Url issuer, config::check_url(stored.issuer));
  const std::string url = endpoint_url(issuer.href(), "logout");
  http::Agent agent(kTimeout);
  TH_TRY(SecretBytes key, decode_key(stored));
  TH_TRY(SecretString proof, dpop_proof(key.span(), url, std::nullopt));
  const form::Pair pairs[] = {{"client_id", kClientId},
                              {"refresh_token", stored.refresh_token.view()}};
  http::Request request = dpop_form_post(url, std::move(proof), pairs);
  // The body of the reply is of no use here.
  request.want_body = [](uint16_t) { return false; };
  TH_TRY(http::Response reply, agent.send(request));
  return reply.status >= 200 && reply.status <= 299;
}

Result<bool> logout() {
  TH_TRY(std::optional<Stored> stored, load_stored());
  if (!stored) {
    TH_TRY_VOID(vault::clear());
    return false;
  }
  auto outcome = logout_request(*stored);
  TH_TRY_VOID(vault::clear());
  if (!outcome) {
    return fail(
        "o login foi apagado deste computador, mas não deu para encerrar a sessão no servidor: " +
        outcome.error().chain());
  }
  if (*outcome) {
    log::info(kLogTarget, "logout concluído");
  } else {
    log::warn(kLogTarget, "logout recusado pelo Keycloak");
  }
  return true;
}

}  // namespace tarnhollow::identity
