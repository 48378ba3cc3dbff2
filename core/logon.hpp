// The credential with which a connection logs on, and its JSON form, shared by the terminal
// token request, the session window's connection-token request and the launch request.
#pragma once

#include <string>
#include <variant>

#include "base/json.hpp"
#include "base/secret.hpp"

namespace tarnhollow {

// How the session logs on to the device.
struct Logon {
  struct Stored {
    std::string credential_id;
  };
  struct Typed {
    std::string username;
    std::string domain;
    SecretString password;  // wiped when released
    bool store = false;
  };
  std::variant<Stored, Typed> value;
};

// Writes the members of `logon` into the object the writer has open ("credentialId", or
// "username", "domain", "password", "store"), for bodies that carry them flattened.
void write_logon_members(json::Writer& writer, const Logon& logon);

// The compact JSON object of `logon`, in a wiping buffer since it may carry a password.
SecretString serialize_logon(const Logon& logon);

// Overwrites a typed password, its whole buffer, and leaves it empty; a stored logon is left
// as it is.
void zeroize_logon_password(Logon& logon);

}  // namespace tarnhollow
