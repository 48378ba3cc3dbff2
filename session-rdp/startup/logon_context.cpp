/*
 * Turns a launch request into what a window needs to open its session, and later fetches a fresh
 * connection token for a reconnection. The start runs in a fixed order, each step needing the one
 * before: configuration, access token, connection token, credential, gateway check. The first
 * failure ends it. The context built at the end is shared from then on, and the reissue reads the
 * access token and the saved credential id from it. Both paths check the gateway address before
 * they hand out a connection token.
 */
#include "session-rdp/startup/logon_context.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "core/api.hpp"
#include "core/api/connection.hpp"
#include "core/errors.hpp"
#include "core/identity/stored.hpp"
#include "session-rdp/chrome/keyboard_layout.hpp"
#include "session-rdp/session/gateway.hpp"

namespace tarnhollow::session_rdp {
namespace {

const json::RecordType& credential_type() {
  static const json::Field fields[] = {
      json::text<&Credential::username>("username"),
      json::text<&Credential::domain>("domain", json::kDefaulted),
      json::secret<&Credential::password>("password"),
  };
  static const json::RecordType type{"Credential", fields};
  return type;
}

const json::RecordType& connection_token_type() {
  static const json::Field fields[] = {
      json::secret<&ConnectionToken::token>("token"),
      json::text<&ConnectionToken::proxy_address>("proxyAddress"),
      json::text<&ConnectionToken::alternate_shell>("alternateShell"),
      json::record<&ConnectionToken::credential>("credential", credential_type()),
      json::boolean<&ConnectionToken::printing>("printing", json::kDefaulted),
      json::boolean<&ConnectionToken::file_transfer>("fileTransfer", json::kDefaulted),
  };
  static const json::RecordType type{"ConnectionToken", fields};
  return type;
}

bool is_identity_error(const Error& e) {
  return e.is<IdentityError>();
}

// The scheme exactly as written: the parser's copy is lower-cased.
std::string_view written_scheme(std::string_view address) {
  return address.substr(0, address.find(':'));
}

// The host as the address writes it: between the "//" that follows the scheme and the path,
// without user information and port. Compared as written, so that no normalisation widens what
// plain ws may reach; an address without "//" right after its scheme has no written host.
std::string_view written_host(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.substr(colon + 1, 2) != "//") return {};
  const size_t start = colon + 1;
  std::string_view authority = address.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  // Brackets come before the port, since a cut at the first colon would leave "[" of "[::1]".
  // Without a closing bracket npos + 1 wraps to 0 and the host is empty, which matches no loopback
  // name.
  if (!authority.empty() && authority.front() == '[')
    return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace

Result<ConnectionToken> ConnectionToken::read(const json::Value& value) {
  auto token = json::read<ConnectionToken>(value, connection_token_type());
  if (!token) return fail(json::without_input(std::move(token).error()));
  return token;
}

Result<ConnectionToken> ConnectionToken::read_text(std::string_view text) {
  auto value = json::parse(text);
  // Reading a null value makes the failure one of the record, not a parser error about the text.
  if (!value) return read(json::Value());
  // Read from the value, so that failures carry no position, like those of every reply.
  TH_TRY(ConnectionToken token, read(*value));
  // The value keeps one of a key given twice; only the text shows the second one.
  auto again = json::read<ConnectionToken>(text, connection_token_type());
  // The second read serves only to find a repeated key; its result is dropped and the token read
  // from the value is returned.
  if (again) return token;
  const json::ReadError* reader = again.error().kind<json::ReadError>();
  if (reader == nullptr) return fail(json::without_input(std::move(again).error()));
  // The error is built anew from the message alone, which leaves behind anything else the reader
  // recorded, such as a position.
  return fail(Error::of(json::ReadError{reader->message}, reader->message));
}

LogonContext::LogonContext(Config config, std::string workspace, std::string connection,
                           std::optional<identity::Stored> grant, WindowIdentity identity,
                           SecretString access_token,
                           std::optional<std::string> saved_credential_id)
    : config_(std::move(config)),
      workspace_(std::move(workspace)),
      connection_(std::move(connection)),
      grant_(std::move(grant)),
      identity_(std::move(identity)),
      access_token_(std::move(access_token)),
      saved_credential_id_(std::move(saved_credential_id)) {}

SecretString LogonContext::access_token() const {
  // The copy is made under the lock, so a caller can use it through a whole network call while
  // another thread replaces the slot.
  std::lock_guard<std::mutex> hold(token_lock_);
  return access_token_;
}

void LogonContext::set_access_token(SecretString token) {
  std::lock_guard<std::mutex> hold(token_lock_);
  access_token_ = std::move(token);
}

std::optional<std::string> LogonContext::saved_credential_id() const {
  std::lock_guard<std::mutex> hold(id_lock_);
  return saved_credential_id_;
}

void LogonContext::set_saved_credential_id(std::string id) {
  std::lock_guard<std::mutex> hold(id_lock_);
  saved_credential_id_ = std::move(id);
}

Result<SecretString> renew_access_token(const Config& config,
                                        const std::optional<identity::Stored>& grant) {
  // Without a saved login this fails before any request is sent.
  if (!grant) return fail(to_error(IdentityError::NotLoggedIn));
  TH_TRY(identity::Renewal renewal, identity::refresh_session(config.issuer.href(), *grant));
  // A rotated refresh token is not kept: this program never writes the saved login.
  return std::move(renewal.access_token);
}

Result<ConnectionToken> request_connection_token(const Config& config,
                                                 const SecretString& access_token,
                                                 std::string_view workspace,
                                                 std::string_view connection, const Logon& logon) {
  TH_TRY(std::string path, api::connection_path(workspace, connection, "/token"));
  // The body can hold a typed password and the reply a stored one, so both stay in secret strings.
  const SecretString body = serialize_logon(logon);
  TH_TRY(SecretString reply,
         api::connection::send_json_text(config.api_url.href(), access_token, "POST", path, body));
  return ConnectionToken::read_text(reply.view());
}

Status check_gateway_address(std::string_view address) {
  // An address that cannot be parsed fails here with the parser's own error; the refusal below is
  // for readable addresses that break the rule.
  TH_TRY(GatewayRequest request, parse_gateway_request(address));
  const std::string_view scheme = written_scheme(address);
  if (scheme == "wss") return {};
  const std::string_view host = written_host(address);
  const bool loopback_as_written = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme == "ws" && loopback_as_written && request.is_loopback_name()) return {};
  return fail(gateway_refused(address));
}

Error gateway_refused(std::string_view address) {
  // The refusal is logged as well, so it names the address without its query.
  return Error(
      fmt::format("endereço do gateway recusado: use wss ({})", loggable_gateway(address)));
}

std::string loggable_gateway(std::string_view address) {
  auto request = parse_gateway_request(address);
  // The text is fixed because an address that cannot be split may still carry a token somewhere.
  if (!request) return "(endereço ilegível)";
  std::string_view path = request->target;
  // A target of "/a?token=x" is logged as "/a"; without a "?" the whole target stays.
  path = path.substr(0, path.find('?'));
  return fmt::format("{}://{}{}", written_scheme(address), request->authority, path);
}

Result<SessionStart> obtain_session_start(std::string_view api_url, std::string_view issuer,
                                          std::string_view workspace, std::string_view connection,
                                          Opening opening) {
  TH_TRY(Config config, config::new_(api_url, issuer));
  TH_TRY(SecretString access_token, renew_access_token(config, opening.grant));
  // Not repeated after a 401: the access token is a moment old.
  TH_TRY(ConnectionToken reply,
         request_connection_token(config, access_token, workspace, connection, opening.logon));

  // Stays empty for a typed logon. `report_logon` fills the context's slot later if the service
  // hands back a credential, and until then a reissue fails.
  std::optional<std::string> saved_id;
  Credential credential;
  // A stored logon has only an id, so the service must deliver the secret. For a typed one a
  // credential in the reply wins over what was typed, and the typed values are used only when the
  // reply has none.
  if (auto* saved = std::get_if<Logon::Stored>(&opening.logon.value)) {
    saved_id = saved->credential_id;
    if (!reply.credential) return fail("a api não entregou a credencial guardada");
    credential = std::move(*reply.credential);
  } else {
    auto& typed = std::get<Logon::Typed>(opening.logon.value);
    if (reply.credential) {
      credential = std::move(*reply.credential);
      typed.password.clear();
    } else {
      credential.username = std::move(typed.username);
      credential.domain = std::move(typed.domain);
      credential.password = std::move(typed.password);
    }
  }
  // The moved-from credential is dropped here, so the reply does not carry it through the
  // remaining steps.
  reply.credential.reset();

  TH_TRY_VOID(check_gateway_address(reply.proxy_address));
  log::info(PROGRAM_LOG_TARGET, fmt::format("token de conexão emitido; gateway {}",
                                            loggable_gateway(reply.proxy_address)));

  // The layout the person types with now, for the remote session's keyboard. A display that
  // does not answer ends the start here: the window could not open on it either.
  TH_TRY(const uint32_t keyboard_layout, chrome::sync_keyboard_layout());

  SessionStart start;
  start.keyboard_layout = keyboard_layout;
  // The grant, the identity and the access token are moved out here, so every step that needs them
  // has to come before this one.
  start.context = std::make_shared<LogonContext>(
      std::move(config), std::string(workspace), std::string(connection), std::move(opening.grant),
      std::move(opening.identity), std::move(access_token), std::move(saved_id));
  start.gateway_address = std::move(reply.proxy_address);
  start.connection_token = std::move(reply.token);
  start.credential = std::move(credential);
  start.alternate_shell = std::move(reply.alternate_shell);
  start.printing = reply.printing;
  start.file_transfer = reply.file_transfer;
  return start;
}

Result<ConnectionToken> reissue_connection_token(LogonContext& context) {
  std::optional<std::string> id = context.saved_credential_id();
  // A typed logon that the service did not keep ends here, before any network call: the context
  // holds no password to send again.
  if (!id) return fail("sem credencial guardada para reconectar");
  const Logon logon{Logon::Stored{std::move(*id)}};
  auto token = request_connection_token(context.config(), context.access_token(),
                                        context.workspace(), context.connection(), logon);
  // Only an identity error leads to a second attempt, and there is just one; other failures go
  // back as they are.
  if (!token && is_identity_error(token.error())) {
    log::info(PROGRAM_LOG_TARGET, "access token vencido; renovando a sessão");
    // If the renewal fails, its error is returned and the context keeps the old access token.
    TH_TRY(SecretString renewed, renew_access_token(context.config(), context.grant()));
    token = request_connection_token(context.config(), renewed, context.workspace(),
                                     context.connection(), logon);
    // Stored even when the repeated request failed, so the next caller starts with the newer
    // token. It has to follow that request, because the move empties `renewed`.
    context.set_access_token(std::move(renewed));
  }
  if (!token) return token;
  // Each reply names its own gateway, so the check made at the start does not cover this one.
  TH_TRY_VOID(check_gateway_address(token->proxy_address));
  return token;
}

}  // namespace tarnhollow::session_rdp
