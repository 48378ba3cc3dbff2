// One item of the user's secret store (the Secret Service on the session bus), named by a
// service and a user. The secret is a byte string, stored and read back unchanged. There is no
// fallback: when no store answers, its error is returned.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::platform {

// Loads the store's library and connects to the session bus, asking the store nothing yet: the
// exchanges that follow wait on the store, not on this process loading libraries. A failure is
// left to SecretEntry::open, which meets it again.
void connect_secret_store();

class SecretEntry {
 public:
  // Connects to the store; fails when no Secret Service answers on the session bus.
  static Result<SecretEntry> open(std::string service, std::string user);

  // The secret, or none when the store holds no such item. A locked item that cannot be
  // unlocked is an error, not a missing item.
  Result<std::optional<SecretBytes>> get() const;
  // Creates or replaces the item's secret.
  Status set(std::span<const uint8_t> secret) const;
  // Deletes the item; answers whether it existed.
  Result<bool> remove() const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  SecretEntry(std::shared_ptr<void> store, std::string service, std::string user)
      : store_(std::move(store)), service_(std::move(service)), user_(std::move(user)) {}
  std::shared_ptr<void> store_;
  std::string service_;
  std::string user_;
};

}  // namespace tarnhollow::platform
