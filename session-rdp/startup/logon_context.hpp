// The start of a session window after its launch request: the endpoint configuration, the
// access token renewed from the launch request's saved login, the connection token of the
// service, the credential of the remote logon and the gateway address rule; and the record
// that the window, the session thread, the logon report and the reissue share afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/config.hpp"
#include "core/logon.hpp"
#include "core/session_launch.hpp"
#include "session-rdp/session/connect.hpp"

namespace tarnhollow::json {
class Value;
}  // namespace tarnhollow::json

namespace tarnhollow::session_rdp {

using session_launch::Opening;

inline constexpr std::string_view PROGRAM_LOG_TARGET = "tarnhollow_session_rdp";

// The service's answer to a connection-token request.
struct ConnectionToken {
  SecretString token;  // presented to the gateway
  std::string proxy_address;
  std::optional<std::string> alternate_shell;
  std::optional<Credential> credential;  // the secret of a credential the service keeps
  bool printing = false;
  bool file_transfer = false;

  // Failure texts never quote the reply: it may carry a password.
  static Result<ConnectionToken> read(const json::Value& value);
  // From the reply's text, where a known key given twice is a failure ("duplicate field
  // `token`"). A text that is not JSON reads as null, as every reply body does.
  static Result<ConnectionToken> read_text(std::string_view text);
};

// The record of one session window that outlives the start. Its two slots are locked only to
// copy or replace their value, never across a network call; the last writer wins.
class LogonContext {
 public:
  LogonContext(Config config, std::string workspace, std::string connection,
               std::optional<identity::Stored> grant, WindowIdentity identity,
               SecretString access_token, std::optional<std::string> saved_credential_id);
  LogonContext(const LogonContext&) = delete;
  LogonContext& operator=(const LogonContext&) = delete;

  const Config& config() const { return config_; }
  const std::string& workspace() const { return workspace_; }
  const std::string& connection() const { return connection_; }
  const std::optional<identity::Stored>& grant() const { return grant_; }
  const WindowIdentity& identity() const { return identity_; }

  SecretString access_token() const;
  void set_access_token(SecretString token);
  std::optional<std::string> saved_credential_id() const;
  void set_saved_credential_id(std::string id);

 private:
  const Config config_;
  const std::string workspace_;
  const std::string connection_;
  const std::optional<identity::Stored> grant_;  // never changes; wiped with the context
  const WindowIdentity identity_;
  mutable std::mutex token_lock_;
  SecretString access_token_;
  mutable std::mutex id_lock_;
  std::optional<std::string> saved_credential_id_;
};

// What the window gets to start the session with.
struct SessionStart {
  std::shared_ptr<LogonContext> context;
  std::string gateway_address;
  SecretString connection_token;
  Credential credential;  // the remote logon's
  std::optional<std::string> alternate_shell;
  uint32_t keyboard_layout = 0;         // set by the window from the keyboard-layout sync
  uint32_t desktop_scale_factor = 100;  // percent; the window's own replaces it
  uint16_t desktop_width = 0;           // the window's inner size replaces these
  uint16_t desktop_height = 0;
  bool printing = false;
  bool file_transfer = false;
};

// An access token from the saved login: none gives IdentityError NotLoggedIn; otherwise one
// refresh-token grant at the configured issuer, of which only the access token is kept.
Result<SecretString> renew_access_token(const Config& config,
                                        const std::optional<identity::Stored>& grant);

// POSTs the logon to ".../connections/{connection}/token" and reads the reply. The service's
// refusals come back unchanged (401 as IdentityError Expired, others as ApiError).
Result<ConnectionToken> request_connection_token(const Config& config,
                                                 const SecretString& access_token,
                                                 std::string_view workspace,
                                                 std::string_view connection, const Logon& logon);

// Accepts `wss` towards any host, and `ws` only towards exactly "localhost", "127.0.0.1" or
// "[::1]", compared byte for byte as written.
Status check_gateway_address(std::string_view address);

// The refusal of an address that `check_gateway_address` does not accept.
Error gateway_refused(std::string_view address);

// The address as it may be logged: scheme, host, port and path, without query or fragment,
// which may carry a token.
std::string loggable_gateway(std::string_view address);

// The second stage of the start: from the command line's values and the launch request to the
// window's start. `opening` is consumed; the typed password not used is wiped.
Result<SessionStart> obtain_session_start(std::string_view api_url, std::string_view issuer,
                                          std::string_view workspace, std::string_view connection,
                                          Opening opening);

// A fresh connection token for a reconnection, with the saved credential; on a 401 the access
// token is renewed once and the request repeated. Blocks: the session thread runs it on a
// worker while its supervisor waits.
Result<ConnectionToken> reissue_connection_token(LogonContext& context);

}  // namespace tarnhollow::session_rdp
