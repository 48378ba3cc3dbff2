// The saved login, kept with the help of the secret store: a login of at most kPlainLimit bytes
// is the store entry's secret itself; a longer one is sealed with AES-256-GCM into
// offline-token.enc in the data folder and only its random key, as "aes256gcm:" and Base64,
// goes into the entry. The login is opaque bytes here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/secret_store.hpp"

namespace tarnhollow::vault {

inline constexpr size_t kPlainLimit = 2560;

// The store entry: service "tarnhollow", user "offline-token".
Result<platform::SecretEntry> keyring_entry();
Status store_secret(std::span<const uint8_t> secret);
// The data folder joined with "offline-token.enc".
Result<std::filesystem::path> file_path();
Status remove_file_if_exists(const std::filesystem::path& path);

// Makes ready what the first use of the store needs from this process (its library, the bus),
// so that another library can load while the store's first exchanges are under way. Errors
// wait for the use that meets them.
void connect();
// Replaces the saved login. A failure leaves the previous login readable.
Status seal(std::span<const uint8_t> login);
// The saved login; none when nothing is saved or what is saved does not read (one warning).
// A store that cannot be used is an error, never "signed out".
Result<std::optional<SecretString>> open();
// Removes the entry and the file.
Status clear();

// The sealed login from the entry's text ("aes256gcm:" and the Base64 key) and the content of
// offline-token.enc; none when any part does not read or the login is not UTF-8.
std::optional<SecretString> open_sealed_content(std::string_view secret,
                                                std::span<const uint8_t> content);

}  // namespace tarnhollow::vault
