/*
 * Turns a sign-in failure kind into an Error with its text, and admits an endpoint address by
 * scheme after cutting its trailing slashes.
 */
#include "core/identity/interim.hpp"

#include <string>

namespace tarnhollow {

Error identity_error(IdentityError kind) {
  switch (kind) {
    case IdentityError::NotLoggedIn:
      return Error::of(kind, "Você não está logado. Rode `tarnhollow login`.");
    case IdentityError::Expired:
      break;
  }
  // Stands after the switch so that every path returns an Error: Expired breaks out to here, and a
  // value outside the enumerators would arrive here too.
  return Error::of(IdentityError::Expired,
                   "Sua sessão expirou ou foi encerrada. Rode `tarnhollow login` para entrar de "
                   "novo.");
}

namespace config {
Result<url::Url> check_url(std::string_view value) {
  std::string_view trimmed = value;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  TH_TRY(url::Url parsed, url::Url::parse(trimmed));
  if (parsed.scheme() == "https" || (parsed.scheme() == "http" && url::is_loopback(parsed)))
    return parsed;
  return fail(std::string(value) + ": use https (http só em 127.0.0.1/localhost)");
}
}  // namespace config

}  // namespace tarnhollow
