// The saved login: reading and writing it through the vault, renewing it into an access
// token, and signing out.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"

namespace tarnhollow::identity {

struct Renewal {
  SecretString access_token;
  // Present only when the realm returned a refresh token other than the one sent.
  std::optional<SecretString> refresh_token;
};

// The saved login; none when nothing is saved or what is saved is not a login (one warning).
Result<std::optional<Stored>> load_stored();
Status save_stored(const Stored& stored);

// One refresh-token grant for `stored` against `issuer` (its exact text); touches no storage.
Result<Renewal> refresh_session(std::string_view issuer, const Stored& stored);

// Loads the saved login, renews it, saves a rotated refresh token and returns the access
// token. No saved login, or one of another issuer, gives IdentityError NotLoggedIn.
Result<SecretString> access_token(const Config& config);

// Ends the realm's session of `stored`: whether the realm answered with a 2xx status.
Result<bool> logout_request(const Stored& stored);

// Ends the realm's session of the saved login and erases it: whether one was saved.
Result<bool> logout();

}  // namespace tarnhollow::identity
