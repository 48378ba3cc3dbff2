// The endpoint configuration: the service API's base URL and the identity provider's issuer,
// both checked and in normalised form. Built once, never changed, copied to every job.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace tarnhollow::config {

struct Config {
  url::Url api_url;
  url::Url issuer;
};

// Strips every trailing "/", parses the rest as an absolute URL and accepts https, or http
// towards a loopback host (localhost, 127.0.0.0/8, ::1). A value that does not parse fails
// with the parser's text; any other refusal quotes the value as given.
Result<url::Url> check_url(std::string_view value);

// Both texts through `check_url`, in this order; the first failure is returned as it is.
Result<Config> new_(std::string_view api_url, std::string_view issuer);

}  // namespace tarnhollow::config

namespace tarnhollow {
using config::Config;
}  // namespace tarnhollow
