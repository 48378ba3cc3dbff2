// Test support for the tests that use the real keyring of the private test session: they run
// only when the session says so, one at a time across processes, and may lock and unlock the
// default collection.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnhollow::test {

inline bool keyring_available() {
  const char* v = std::getenv("TARNHOLLOW_TEST_KEYRING");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Held by every test that uses the keyring: they share one entry and one lock state.
class KeyringTestLock {
 public:
  KeyringTestLock() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/tarnhollow-keyring-test.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~KeyringTestLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyringTestLock(const KeyringTestLock&) = delete;
  KeyringTestLock& operator=(const KeyringTestLock&) = delete;

 private:
  int fd_ = -1;
};

inline SecretCollection* default_collection() {
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (svc == nullptr) return nullptr;
  SecretCollection* c =
      secret_collection_for_alias_sync(svc, "default", SECRET_COLLECTION_NONE, nullptr, nullptr);
  g_object_unref(svc);
  return c;
}

inline bool lock_keyring() {
  SecretCollection* c = default_collection();
  if (c == nullptr) return false;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  GList* objs = g_list_append(nullptr, c);
  gint n = secret_service_lock_sync(svc, objs, nullptr, nullptr, nullptr);
  g_list_free(objs);
  g_object_unref(c);
  g_object_unref(svc);
  return n == 1;
}

// Unlocks without a prompt, with the test keyring's password, through the daemon's own
// interface for that.
inline bool unlock_keyring() {
  const char* pw = std::getenv("TARNHOLLOW_TEST_KEYRING_PASSWORD");
  if (pw == nullptr) return false;
  SecretCollection* c = default_collection();
  if (c == nullptr) return false;
  std::string coll = g_dbus_proxy_get_object_path(G_DBUS_PROXY(c));
  g_object_unref(c);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
      G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (r == nullptr) {
    g_object_unref(bus);
    return false;
  }
  GVariant* out = nullptr;
  const char* session = nullptr;
  g_variant_get(r, "(v&o)", &out, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pw, std::strlen(pw), 1), "text/plain");
  GVariant* r2 = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", coll.c_str(), secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  bool ok = r2 != nullptr;
  if (r2 != nullptr) g_variant_unref(r2);
  g_variant_unref(out);
  g_variant_unref(r);
  g_object_unref(bus);
  return ok;
}

}  // namespace tarnhollow::test

#define TH_REQUIRE_KEYRING()                                        \
  do {                                                              \
    if (!::tarnhollow::test::keyring_available())                   \
      GTEST_SKIP() << "no test keyring (run through scripts/test)"; \
  } while (0)
