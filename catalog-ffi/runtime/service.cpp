/*
 * Ties each service request of the jobs to one renewal policy: the functions wrap an api call in a
 * lambda that takes a token and hand it to call_with_renewal, which may run it a second time with
 * a renewed token. A lambda therefore has to use its own parameter `t`, since the outer `token` is
 * the one just refused, and must leave its captured arguments intact for the repeat. Capturing by
 * reference is enough because the calls finish before the function returns. Nothing is kept here
 * between calls: a renewed token reaches the caller only inside the ServiceOutcome.
 */
#include "catalog-ffi/runtime/service.hpp"

#include "catalog-ffi/runtime/icon.hpp"
#include "core/api/connection.hpp"
#include "core/identity/stored.hpp"

namespace tarnhollow::catalog::runtime {

namespace detail {

// Decides two things in call_with_renewal: whether a failed first call is worth a renewal, and
// whether a failed renewal counts as signed out.
bool is_identity_error(const Error& error) {
  return error.kind<IdentityError>() != nullptr;
}

Result<SecretString> renew(const Config& config, const SecretString& refused) {
  return identity::access_token_after_refusal(config, refused);
}

}  // namespace detail

ServiceOutcome<api::Ctx> load_context(const Config& config, const SecretString& token) {
  return call_with_renewal(config, token,
                           [&](const SecretString& t) { return api::fetch_context(config, t); });
}

ServiceOutcome<std::vector<api::Access>> load_catalog(const Config& config,
                                                      const SecretString& token,
                                                      std::string_view workspace) {
  return call_with_renewal(config, token, [&](const SecretString& t) {
    return api::fetch_catalog(config, t, workspace);
  });
}

ServiceOutcome<std::optional<Icon>> load_icon(const Config& config, const SecretString& token,
                                              std::string_view workspace, std::string_view id) {
  return call_with_renewal(
      config, token, [&](const SecretString& t) -> Result<std::optional<Icon>> {
        // A failed fetch has to leave the lambda as an error, or call_with_renewal could not see
        // the refusal and renew.
        TH_TRY(auto fetched, api::fetch_icon(config, t, workspace, id));
        // No icon is a success with an empty optional: ok() holds and `failure` stays unset.
        if (!fetched) return std::optional<Icon>{};
        return std::optional<Icon>{Icon{std::move(fetched->bytes), std::move(fetched->media_type)}};
      });
}

ServiceOutcome<Done> set_favorite(const Config& config, const SecretString& token,
                                  std::string_view workspace, std::string_view id, bool favorite) {
  return call_with_renewal(config, token, [&](const SecretString& t) {
    // The wanted state is sent, not a toggle, so a repeat after renewal asks for the same thing.
    return favorite ? api::set_favorite(config, t, workspace, id)
                    : api::clear_favorite(config, t, workspace, id);
  });
}

ServiceOutcome<Done> bind_credential(const Config& config, const SecretString& token,
                                     std::string_view workspace, std::string_view access_id,
                                     std::string_view credential_id) {
  return call_with_renewal(config, token, [&](const SecretString& t) {
    return api::connection::set_credential(config, t, workspace, access_id, credential_id);
  });
}

ServiceOutcome<std::optional<std::vector<api::credential::StoredCredential>>> load_credentials(
    const Config& config, const SecretString& token, std::string_view workspace) {
  using Value = std::optional<std::vector<api::credential::StoredCredential>>;
  return call_with_renewal(config, token, [&](const SecretString& t) -> Result<Value> {
    TH_TRY(auto list, api::credential::list_credentials(config, t, workspace));
    // Not configured differs from having none saved: the first gives an empty optional, the second
    // an optional holding a list of zero items.
    if (list.kind == api::credential::CredentialList::Kind::NotConfigured) return Value{};
    return Value{std::move(list.items)};
  });
}

ServiceOutcome<Done> save_password(const Config& config, const SecretString& token,
                                   std::string_view workspace, std::string_view username,
                                   std::string_view domain, const SecretString& password) {
  // The Status return type makes value_of yield Done; returning `saved` would change the outcome's
  // type.
  return call_with_renewal(config, token, [&](const SecretString& t) -> tarnhollow::Status {
    TH_TRY(auto saved,
           api::credential::save_password(config, t, workspace, username, domain, password));
    (void)saved;
    return {};
  });
}

ServiceOutcome<api::credential::SavedCredential> import_key(
    const Config& config, const SecretString& token, std::string_view workspace,
    std::string_view username, const SecretString& private_key, const SecretString& passphrase) {
  return call_with_renewal(config, token, [&](const SecretString& t) {
    return api::credential::import_key(config, t, workspace, username, private_key, passphrase);
  });
}

ServiceOutcome<api::credential::SavedCredential> generate_key(const Config& config,
                                                              const SecretString& token,
                                                              std::string_view workspace,
                                                              std::string_view username) {
  // Only an IdentityError leads to a second request; after any other failure no further key is
  // asked for here.
  return call_with_renewal(config, token, [&](const SecretString& t) {
    return api::credential::generate_key(config, t, workspace, username);
  });
}

ServiceOutcome<Done> delete_credential(const Config& config, const SecretString& token,
                                       std::string_view workspace, std::string_view id) {
  return call_with_renewal(config, token, [&](const SecretString& t) {
    return api::credential::delete_credential(config, t, workspace, id);
  });
}

// Takes the outcome by value to move the icon out. Its renewed_token and signed_out are not passed
// on, so a caller that needs them reads them first.
std::optional<Icon> icon_of(ServiceOutcome<std::optional<Icon>> outcome) {
  // Must precede std::get<0>, which throws when the variant holds the error text.
  if (!outcome.ok()) return std::nullopt;
  auto& icon = std::get<0>(outcome.outcome);
  if (!icon) return std::nullopt;
  return rasterize_icon(std::move(*icon));
}

}  // namespace tarnhollow::catalog::runtime
