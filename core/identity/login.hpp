// The browser sign-in: the authorization-code flow with PKCE (S256) and a loopback redirect,
// ending in a new saved login bound to a new DPoP key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/url.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "platform/loopback.hpp"

namespace tarnhollow::identity {

// A sign-in between its authorization URL and its callback.
struct PendingLogin {
  SecretString state;
  SecretString verifier;     // PKCE code verifier
  std::string redirect_uri;  // http://127.0.0.1:<port>/callback
  url::Url authorization_url;
  platform::LoopbackListener listener;
};

// Makes the verifier and the state, opens the loopback listener and builds the URL that the
// person opens in a browser.
Result<PendingLogin> authorization_url(const Config& config);

// Opens the browser, serves the loopback callback, exchanges the code, ends an older realm
// session, saves the new login and returns its access token. Waits without a time-out.
Result<SecretString> interactive_login(PendingLogin pending, const Config& config);

// base64url of the SHA-256 of the verifier.
std::string pkce_challenge(std::string_view verifier);

enum class Page { Done, Refused, NotFound };
// The whole HTTP reply of a page of the loopback listener.
std::string page_reply(Page page);
// Writes it on the connection; errors are ignored.
void write_page(platform::LoopbackConnection& connection, Page page);

// The request target of an HTTP request line: its second word, "/" when there is none.
std::string_view request_target(std::string_view line);

// What one request line read by the loopback listener asks for: nothing to answer (not UTF-8),
// a page that does not exist, or the callback with its query (which may carry the code). Fails
// when its target does not make a URL.
struct CallbackRequest {
  enum class Kind { Ignored, NotFound, Callback } kind = Kind::Ignored;
  std::optional<SecretString> query;
};
Result<CallbackRequest> read_callback_request(std::string_view line);

// The code of an accepted callback, or the failure that refuses it.
Result<SecretString> judge_callback(const std::optional<SecretString>& raw_query,
                                    std::string_view expected_state);

}  // namespace tarnhollow::identity
