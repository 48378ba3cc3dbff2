/*
 * Writes a logon as JSON, as either a stored credential's id or the typed account with its
 * password, and clears that password on request.
 */
#include "core/logon.hpp"

namespace tarnhollow {

// Writes members only: the caller opens and closes the object around them.
void write_logon_members(json::Writer& w, const Logon& logon) {
  if (const auto* stored = std::get_if<Logon::Stored>(&logon.value)) {
    w.key("credentialId").string(stored->credential_id);
    return;
  }
  const auto& typed = std::get<Logon::Typed>(logon.value);
  w.key("username").string(typed.username);
  w.key("domain").string(typed.domain);
  w.key("password").string(typed.password.view());
  w.key("store").boolean(typed.store);
}

SecretString serialize_logon(const Logon& logon) {
  SecretString out;
  json::Writer w(out);
  w.begin_object();
  write_logon_members(w, logon);
  w.end_object();
  return out;
}

void zeroize_logon_password(Logon& logon) {
  if (auto* typed = std::get_if<Logon::Typed>(&logon.value)) typed->password.clear();
}

}  // namespace tarnhollow
