// Stand-ins for the service client's endpoint configuration and its sign-in error kinds, used
// by the identity module until the service client's own definitions are in this tree.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace tarnhollow {

enum class IdentityError { NotLoggedIn, Expired };

// A failure of kind IdentityError with its display text.
Error identity_error(IdentityError kind);

struct Config {
  url::Url api_url;
  url::Url issuer;
};

namespace config {
// Trailing "/" removed, parsed, and accepted for https, or http towards a loopback host.
Result<url::Url> check_url(std::string_view value);
}  // namespace config

}  // namespace tarnhollow
