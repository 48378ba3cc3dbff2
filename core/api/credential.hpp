// The saved credentials of a workspace, kept by the service: list, delete, generate a key,
// import a key, save a password.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/api_records.hpp"
#include "core/config.hpp"

namespace tarnhollow::api::credential {

// The answer of the list: the credentials, or that the service keeps none for the workspace
// (an answer, not a failure).
struct CredentialList {
  enum class Kind { Items, NotConfigured };
  Kind kind = Kind::Items;
  std::vector<StoredCredential> items;
};

Result<CredentialList> list_credentials(const Config& config, const SecretString& token,
                                        std::string_view workspace);

Status delete_credential(const Config& config, const SecretString& token,
                         std::string_view workspace, std::string_view id);

// Asks the service to create a key pair for `username`.
Result<SavedCredential> generate_key(const Config& config, const SecretString& token,
                                     std::string_view workspace, std::string_view username);

// Stores a private key the person supplies (an empty passphrase is sent as "").
Result<SavedCredential> import_key(const Config& config, const SecretString& token,
                                   std::string_view workspace, std::string_view username,
                                   const SecretString& private_key, const SecretString& passphrase);

// Creates or replaces a password credential.
Result<SavedCredential> save_password(const Config& config, const SecretString& token,
                                      std::string_view workspace, std::string_view username,
                                      std::string_view domain, const SecretString& password);

}  // namespace tarnhollow::api::credential
