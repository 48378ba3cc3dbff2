/*
 * Performs the authorised calls for the person's context, a workspace's catalog, favourites and
 * icons. Workspace and connection names are checked before they enter a path, then detail::send
 * adds the bearer token and runs the exchange, and the status is logged and turned into a value or
 * an error. A 401 becomes an expired identity in each of these calls, while 403 and 404 mean
 * something different from call to call. The predicate passed to detail::send decides from the
 * status whether the body is read, so it has to agree with the branch that later uses that body.
 */
#include "core/api.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/api/request.hpp"

namespace tarnhollow::api {

namespace detail {

Result<http::Response> send(std::string_view url, const SecretString& token,
                            std::string_view method, std::optional<SecretString> body,
                            std::string_view content_type,
                            std::function<bool(uint16_t)> want_body) {
  http::Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  // The token is appended straight into a SecretString and moved into the header list, so no plain
  // std::string holds it here.
  SecretString authorization("Bearer ");
  authorization.append(token.view());
  request.headers.push_back({"Authorization", std::move(authorization)});
  request.body = std::move(body);
  request.content_type = std::string(content_type);
  request.want_body = std::move(want_body);
  return http_agent(kRequestTimeout).send(request);
}

Error unexpected_status(uint16_t status, std::string_view path) {
  return Error(fmt::format("a api respondeu {} em {}", http::status_text(status), path));
}

// Unreadable text and text that does not parse both end as null, which lets error paths look for a
// code without handling a second failure.
json::Value body_value(const http::Response& response) {
  auto text = response.text();
  if (!text) return json::Value();
  auto value = json::parse(*text);
  return value ? std::move(*value) : json::Value();
}

// The object test comes before the lookup, so the null that body_value gives for a bad body, or an
// array, ends in the fallback text.
std::string error_code(const json::Value& body) {
  const json::Value* code = body.is_object() ? body.find("code") : nullptr;
  return code && code->is_string() ? code->as_string() : std::string("sem código");
}

}  // namespace detail

using detail::is_success;

http::Agent http_agent(std::chrono::milliseconds timeout) {
  return http::Agent(timeout);
}

// Stripping every trailing slash leaves exactly the one that `path` brings: "x//" and "/api/v1"
// give "x/api/v1". The empty() test must come first, because back() on an empty view is undefined;
// a base made only of slashes yields `path` alone.
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

std::string join_url(const Config& config, std::string_view path) {
  return join_url(config.api_url.href(), path);
}

// Identifiers are placed in URL paths without escaping, so this check is what stops a "/" or "?"
// in a name from changing the route.
Result<std::string> validate_id(std::string_view label, std::string_view value) {
  if (!text::is_identifier(value)) return fail(fmt::format("{}: \"{}\".", label, value));
  return std::string(value);
}

// The suffix is inserted unchecked and must bring its own slash: "ws1", "c2" and "/icon" end in
// "ws1/connections/c2/icon".
Result<std::string> connection_path(std::string_view workspace, std::string_view id,
                                    std::string_view suffix) {
  TH_TRY(std::string ws, validate_id("Workspace inválido", workspace));
  TH_TRY(std::string conn, validate_id("Conexão inválida", id));
  return fmt::format("/api/v1/workspaces/{}/connections/{}{}", ws, conn, suffix);
}

Result<std::string> get_json_text(const Config& config, const SecretString& token,
                                  std::string_view path) {
  // The predicate and the success branch below use the same test, so the text is asked for only
  // when the body was wanted; change them together.
  TH_TRY(http::Response response, detail::send(join_url(config, path), token, "GET", std::nullopt,
                                               {}, [](uint16_t s) { return is_success(s); }));
  log::info(detail::kLogApi, fmt::format("GET {} {}", path, http::status_text(response.status)));
  const uint16_t status = response.status;
  if (is_success(status)) {
    TH_TRY(std::string_view text, response.text());
    // Copied because the view must not outlive `response`, which ends with this function.
    return std::string(text);
  }
  if (status == 401) return fail(to_error(IdentityError::Expired));
  if (status == 403 || status == 404) return fail(to_error(Denied{}));
  return fail(detail::unexpected_status(status, path));
}

Result<Ctx> fetch_context(const Config& config, const SecretString& token) {
  TH_TRY(Ctx ctx, get_json<Ctx>(config, token, "/api/v1/me/context"));
  std::vector<Workspace> provisioned;
  for (auto& w : ctx.organizations)
    if (w.workspace_provisioned) provisioned.push_back(std::move(w));
  // The kept entries were moved out of the old vector, so it must be replaced before anyone reads
  // the organizations again.
  ctx.organizations = std::move(provisioned);
  return ctx;
}

Result<std::vector<Access>> fetch_catalog(const Config& config, const SecretString& token,
                                          std::string_view workspace) {
  TH_TRY(std::string ws, validate_id("Workspace inválido", workspace));
  auto catalog = get_json<Catalog>(config, token, fmt::format("/api/v1/workspaces/{}/catalog", ws));
  if (!catalog) {
    // Only a refusal is reworded, to name the workspace; an expired identity, a transport failure
    // or a JSON error passes through unchanged.
    if (catalog.error().is<Denied>())
      return fail(fmt::format("Workspace \"{}\" não encontrado ou sem acesso.", workspace));
    return fail(std::move(catalog).error());
  }
  return std::move(catalog->items);
}

// Works from the status alone, as send_favorite never asks for a body. Logging comes first so that
// refused requests are recorded too.
Status favorite_result(uint16_t status, std::string_view path) {
  log::info(detail::kLogApi, fmt::format("{} {}", path, http::status_text(status)));
  if (is_success(status)) return {};
  if (status == 401) return fail(to_error(IdentityError::Expired));
  if (status == 403 || status == 404) return fail("Conexão não encontrada ou sem acesso.");
  return fail(detail::unexpected_status(status, path));
}

namespace {

Status send_favorite(const Config& config, const SecretString& token, std::string_view workspace,
                     std::string_view id, bool set) {
  TH_TRY(std::string path, connection_path(workspace, id, "/favorite"));
  // POST carries an empty body (length 0); DELETE none. The reply body is never read.
  std::optional<SecretString> body;
  if (set) body.emplace();
  TH_TRY(http::Response response,
         detail::send(join_url(config, path), token, set ? "POST" : "DELETE", std::move(body), {},
                      [](uint16_t) { return false; }));
  return favorite_result(response.status, path);
}

// Accepts 0x20 to 0x7e and the tab; DEL and bytes from 0x80 up fail. An empty string passes.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return false;
  return true;
}

}  // namespace

Status set_favorite(const Config& config, const SecretString& token, std::string_view workspace,
                    std::string_view id) {
  return send_favorite(config, token, workspace, id, true);
}

Status clear_favorite(const Config& config, const SecretString& token, std::string_view workspace,
                      std::string_view id) {
  return send_favorite(config, token, workspace, id, false);
}

Result<std::optional<Icon>> fetch_icon(const Config& config, const SecretString& token,
                                       std::string_view workspace, std::string_view id) {
  TH_TRY(std::string path, connection_path(workspace, id, "/icon"));
  // Only a 200 counts as an icon: another 2xx, such as 204, has its body skipped and ends as an
  // unexpected status.
  TH_TRY(http::Response response, detail::send(join_url(config, path), token, "GET", std::nullopt,
                                               {}, [](uint16_t s) { return s == 200; }));
  log::info(detail::kLogApi, fmt::format("GET {} {}", path, http::status_text(response.status)));
  const uint16_t status = response.status;
  if (status == 403 || status == 404) return std::optional<Icon>();
  if (status == 200) {
    Icon icon;
    auto type = response.header("Content-Type");
    if (!type || !visible_ascii(*type)) {
      icon.media_type = "application/octet-stream";
    } else {
      // Parameters are cut off: "image/png; q=1" gives "image/png". Without a semicolon find
      // returns npos and substr keeps the whole value.
      icon.media_type = std::string(type->substr(0, type->find(';')));
    }
    TH_TRY(std::string_view bytes, response.text());
    icon.bytes.assign(bytes.begin(), bytes.end());
    return std::optional<Icon>(std::move(icon));
  }
  if (status == 401) return fail(to_error(IdentityError::Expired));
  return fail(detail::unexpected_status(status, path));
}

}  // namespace tarnhollow::api
