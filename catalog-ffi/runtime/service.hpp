// The service calls of the catalog's jobs. Each runs with the access token the executor had
// cached; a call the service refuses as unauthorised renews the token once through the saved
// login and is repeated once, and the renewed token travels back with the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "catalog-core/interface.hpp"
#include "core/api.hpp"
#include "core/api/credential.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"

namespace tarnhollow::catalog::runtime {

// What a job reports: the value or the error's display text, the token of a renewal (also
// when the repeated call failed), and whether the renewal found the person signed out.
template <class T>
struct ServiceOutcome {
  std::variant<T, std::string> outcome;
  std::optional<SecretString> renewed_token;
  bool signed_out = false;
  // The failure whose display text `outcome` holds, for a caller that shows it in the
  // person's language (person_text).
  std::optional<Error> failure;

  bool ok() const { return outcome.index() == 0; }
  const std::string& error() const { return std::get<1>(outcome); }
  // The error's text in `language`.
  void tell_in(tarnhollow::Language language) {
    if (!ok() && failure) std::get<1>(outcome) = person_text(*failure, language);
  }
};

// Operations that succeed without a value report this.
struct Done {};

namespace detail {

bool is_identity_error(const Error& error);
// A new access token in place of `refused`: the saved login renewed, or the token of a
// renewal that another job of this process made a moment ago.
Result<SecretString> renew(const Config& config, const SecretString& refused);

template <class R>
auto value_of(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, tarnhollow::Status>) {
    return Done{};
  } else {
    return std::move(*r);
  }
}

}  // namespace detail

// Calls `operation(token)` and, when it fails as unauthorised, renews the token once and
// calls it once more with the new one. A second refusal is not renewed again.
template <class Op>
auto call_with_renewal(const Config& config, const SecretString& token, Op&& operation) {
  using R = decltype(operation(token));
  using T = decltype(detail::value_of(std::declval<R>()));
  ServiceOutcome<T> out{std::string{}, std::nullopt, false};
  auto first = operation(token);
  if (first) {
    out.outcome = detail::value_of(std::move(first));
    return out;
  }
  if (!detail::is_identity_error(first.error())) {
    out.outcome = first.error().message();
    out.failure = std::move(first).error();
    return out;
  }
  auto renewed = detail::renew(config, token);
  if (!renewed) {
    out.outcome = renewed.error().message();
    out.signed_out = detail::is_identity_error(renewed.error());
    out.failure = std::move(renewed).error();
    return out;
  }
  auto second = operation(*renewed);
  if (second)
    out.outcome = detail::value_of(std::move(second));
  else {
    out.outcome = second.error().message();
    out.failure = std::move(second).error();
  }
  out.renewed_token = std::move(*renewed);
  return out;
}

// The ten calls of the jobs.
ServiceOutcome<api::Ctx> load_context(const Config& config, const SecretString& token);
ServiceOutcome<std::vector<api::Access>> load_catalog(const Config& config,
                                                      const SecretString& token,
                                                      std::string_view workspace);
ServiceOutcome<std::optional<Icon>> load_icon(const Config& config, const SecretString& token,
                                              std::string_view workspace, std::string_view id);
ServiceOutcome<Done> set_favorite(const Config& config, const SecretString& token,
                                  std::string_view workspace, std::string_view id, bool favorite);
ServiceOutcome<Done> bind_credential(const Config& config, const SecretString& token,
                                     std::string_view workspace, std::string_view access_id,
                                     std::string_view credential_id);
// None when the service keeps no saved credentials for the workspace.
ServiceOutcome<std::optional<std::vector<api::credential::StoredCredential>>> load_credentials(
    const Config& config, const SecretString& token, std::string_view workspace);
// The credential the service returns is not needed by the catalog.
ServiceOutcome<Done> save_password(const Config& config, const SecretString& token,
                                   std::string_view workspace, std::string_view username,
                                   std::string_view domain, const SecretString& password);
ServiceOutcome<api::credential::SavedCredential> import_key(
    const Config& config, const SecretString& token, std::string_view workspace,
    std::string_view username, const SecretString& private_key, const SecretString& passphrase);
ServiceOutcome<api::credential::SavedCredential> generate_key(const Config& config,
                                                              const SecretString& token,
                                                              std::string_view workspace,
                                                              std::string_view username);
ServiceOutcome<Done> delete_credential(const Config& config, const SecretString& token,
                                       std::string_view workspace, std::string_view id);

// The icon job's value: the fetched icon, converted when it is SVG; none on any failure.
std::optional<Icon> icon_of(ServiceOutcome<std::optional<Icon>> outcome);

}  // namespace tarnhollow::catalog::runtime
