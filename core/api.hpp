// The service API: the shared machinery of every authorised request (one HTTP exchange per
// call, base-URL joining, the identifier rule, the status mappings) and the context, catalog,
// favourite and icon calls. Every call blocks on the caller's thread and keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/api_records.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"

namespace tarnhollow::api {

inline constexpr std::chrono::seconds kRequestTimeout{30};

// The HTTP client of one exchange, with its overall time-out.
http::Agent http_agent(std::chrono::milliseconds timeout);

// The base URL's text without its trailing "/"s, followed by `path` (which begins with "/").
std::string join_url(std::string_view base, std::string_view path);
std::string join_url(const Config& config, std::string_view path);

// The value when it is non-empty and made only of ASCII letters, digits, "-" and "_";
// otherwise the failure "{label}: \"{value}\".".
Result<std::string> validate_id(std::string_view label, std::string_view value);

// "/api/v1/workspaces/{workspace}/connections/{id}{suffix}", after both identifiers passed
// the rule (workspace first).
Result<std::string> connection_path(std::string_view workspace, std::string_view id,
                                    std::string_view suffix);

// The authorised GET of one JSON record: 401 gives `Expired`, 403 and 404 `Denied`, any other
// status outside 2xx "a api respondeu {status} em {path}".
Result<std::string> get_json_text(const Config& config, const SecretString& token,
                                  std::string_view path);
template <class Record>
Result<Record> get_json(const Config& config, const SecretString& token, std::string_view path) {
  TH_TRY(std::string body, get_json_text(config, token, path));
  auto record = Record::deserialize_slice(body);
  if (!record) return fail("json: " + record.error().message());
  return record;
}

// Who the person is, with only the provisioned workspaces, in reply order.
Result<Ctx> fetch_context(const Config& config, const SecretString& token);

// The accesses of one workspace, in reply order.
Result<std::vector<Access>> fetch_catalog(const Config& config, const SecretString& token,
                                          std::string_view workspace);

Status set_favorite(const Config& config, const SecretString& token, std::string_view workspace,
                    std::string_view id);
Status clear_favorite(const Config& config, const SecretString& token, std::string_view workspace,
                      std::string_view id);
// The status mapping and log event shared by the two favourite calls.
Status favorite_result(uint16_t status, std::string_view path);

struct Icon {
  std::vector<uint8_t> bytes;
  std::string media_type;
};

// The icon of an access; none when the service answers 403 or 404.
Result<std::optional<Icon>> fetch_icon(const Config& config, const SecretString& token,
                                       std::string_view workspace, std::string_view id);

}  // namespace tarnhollow::api
