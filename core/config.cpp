/*
 * Admits an endpoint address by its scheme and host, and builds a Config only from two addresses
 * that both passed.
 */
#include "core/config.hpp"

namespace tarnhollow::config {

Result<url::Url> check_url(std::string_view value) {
  // A copy is trimmed, so that value still holds the original text for the refusal below.
  std::string_view trimmed = value;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  TH_TRY(url::Url parsed, url::Url::parse(trimmed));
  const bool allowed =
      parsed.scheme() == "https" || (parsed.scheme() == "http" && url::is_loopback(parsed));
  if (!allowed) {
    return fail(std::string(value) + ": use https (http só em 127.0.0.1/localhost)");
  }
  return parsed;
}

Result<Config> new_(std::string_view api_url, std::string_view issuer) {
  TH_TRY(url::Url api, check_url(api_url));
  TH_TRY(url::Url iss, check_url(issuer));
  return Config{std::move(api), std::move(iss)};
}

}  // namespace tarnhollow::config
