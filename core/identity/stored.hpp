// The saved login: reading and writing it through the vault, renewing it into an access
// token, and signing out.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"
#include "platform/file_lock.hpp"

namespace tarnhollow::identity {

struct Renewal {
  SecretString access_token;
  // Present only when the realm returned a refresh token other than the one sent.
  std::optional<SecretString> refresh_token;
};

// The saved login; none when nothing is saved or what is saved is not a login (one warning).
Result<std::optional<Stored>> load_stored();
Status save_stored(const Stored& stored);
// The saved login's DPoP key document, from its base64url text.
Result<SecretBytes> decode_key(const Stored& stored);

// One refresh-token grant for `stored` against `issuer` (its exact text); touches no storage.
Result<Renewal> refresh_session(std::string_view issuer, const Stored& stored);

// How long a renewal, a sign-in or a sign-out waits for another program that holds the saved
// login's lock. A renewal holds it for one exchange with the realm.
inline constexpr std::chrono::seconds kSavedLoginWait{20};

// The saved login's lock in the data folder, shared by every program of the user: held from
// reading the saved login to saving what replaces it, so that no program renews with a refresh
// token that another one has just replaced, nor overwrites a newer login with an older one.
// Waits at most `wait`; a holder that keeps it longer gives a failure, never a hang.
Result<platform::FileLock> lock_saved_login(std::chrono::milliseconds wait = kSavedLoginWait);

// One renewal under the saved login's lock: loads the saved login (the one another program may
// have saved a moment ago), renews it, saves a rotated refresh token and releases the lock.
// No saved login, or one of another issuer, gives IdentityError NotLoggedIn.
Result<SecretString> renew_saved_login(const Config& config,
                                       std::chrono::milliseconds lock_wait = kSavedLoginWait);

// A fresh access token from the saved login (renew_saved_login). Renewals of one process run
// one at a time: a call made while another thread renews waits for that renewal and shares
// its outcome instead of sending the same refresh token again.
Result<SecretString> access_token(const Config& config);

// access_token for a call that the service refused with `refused`: an access token that this
// process obtained a few seconds ago, and that is not the refused one, is used without a new
// renewal. Jobs refused at the same moment thus cost the realm one renewal.
Result<SecretString> access_token_after_refusal(const Config& config, const SecretString& refused);

// Ends the realm's session of `stored`: whether the realm answered with a 2xx status.
Result<bool> logout_request(const Stored& stored);

enum class SignOut {
  NothingSaved,  // there was no saved login; the storage is cleared all the same
  Ended,         // erased, and the realm ended its session
  Refused,       // erased; the realm refused to end its session, which may remain
};

// Ends the realm's session of the saved login and erases it. A sign-out waits `lock_wait` for
// a renewal in another program; it erases without the lock after that, and that renewal then
// saves nothing of the erased login.
Result<SignOut> logout(std::chrono::milliseconds lock_wait = kSavedLoginWait);

}  // namespace tarnhollow::identity
