// The calls by object path read an item in two exchanges with the store (search, then the
// secrets), where the item objects would first load each item's properties and ask to unlock
// even when nothing is locked. They have kept their form for years behind this switch.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include "base/shared_library.hpp"
#include "platform/secret_store.hpp"

namespace tarnhollow::platform {

namespace {

// The Secret Service library and the GLib chain under it are loaded on first use: most
// commands never touch the store, and linking them would load a dozen libraries at every
// start. The header gives the types; each function is looked up by name once.
struct SecretLibrary {
  // clang-format off
#define TH_SECRET_FUNCTIONS(X) \
  X(secret_service_get_sync) \
  X(secret_service_search_sync) \
  X(secret_service_search_for_dbus_paths_sync) \
  X(secret_service_get_secrets_for_dbus_paths_sync) \
  X(secret_item_get_secret) \
  X(secret_item_load_secret_sync) \
  X(secret_service_store_sync) \
  X(secret_attributes_build) \
  X(secret_item_get_locked) \
  X(secret_item_delete_sync) \
  X(secret_value_new) \
  X(secret_value_get) \
  X(secret_value_unref) \
  X(g_error_free) \
  X(g_bus_get_sync) \
  X(g_hash_table_unref) \
  X(g_hash_table_lookup) \
  X(g_strfreev) \
  X(g_object_unref) \
  X(g_list_free_full)
  // clang-format on
#define TH_MEMBER(name) decltype(&::name) name = nullptr;
  TH_SECRET_FUNCTIONS(TH_MEMBER)
#undef TH_MEMBER
  std::string failure;  // why the library is unusable; empty when loaded
};

const SecretLibrary& secret_library() {
  // GLib's types cannot be unloaded: the library stays for the life of the process.
  static const SecretLibrary lib = [] {
    SecretLibrary l;
    SharedLibrary handle = SharedLibrary::open("libsecret-1.so.0");
#define TH_TAKE(name) handle.take(#name, l.name);
    TH_SECRET_FUNCTIONS(TH_TAKE)
#undef TH_TAKE
    l.failure = handle.failure();
    return l;
  }();
  return lib;
}
#undef TH_SECRET_FUNCTIONS

// Items are found by these two attributes only, whatever schema name another program wrote.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.tarnhollow.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e != nullptr) secret_library().g_error_free(e);
  }
  Error to_error(const char* what) const {
    std::string text = e != nullptr && e->message != nullptr ? e->message : "erro desconhecido";
    return Error(std::move(text)).context(what);
  }
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& user)
      : table(secret_library().secret_attributes_build(schema(), "service", service.c_str(),
                                                       "username", user.c_str(), nullptr)) {}
  ~Attributes() { secret_library().g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

SecretService* service_of(const std::shared_ptr<void>& p) {
  return static_cast<SecretService*>(p.get());
}

// Object paths from the store, freed with them.
class Paths {
 public:
  explicit Paths(gchar** paths) : paths_(paths) {}
  ~Paths() {
    if (paths_ != nullptr) secret_library().g_strfreev(paths_);
  }
  Paths(const Paths&) = delete;
  Paths& operator=(const Paths&) = delete;
  gchar** get() const { return paths_; }
  bool empty() const { return paths_ == nullptr || paths_[0] == nullptr; }

 private:
  gchar** paths_;
};

// The secret of the first of `paths` that yields one, all read in one exchange; none when
// none does.
Result<std::optional<SecretBytes>> first_secret(SecretService* svc, const Paths& paths) {
  const SecretLibrary& lib = secret_library();
  GErrorHolder err;
  GHashTable* values = lib.secret_service_get_secrets_for_dbus_paths_sync(
      svc, const_cast<const gchar**>(paths.get()), nullptr, &err.e);
  if (values == nullptr) return fail(err.to_error("falha ao ler o chaveiro"));
  std::optional<SecretBytes> out;
  for (gchar** p = paths.get(); *p != nullptr && !out; ++p) {
    auto* value = static_cast<SecretValue*>(lib.g_hash_table_lookup(values, *p));
    if (value == nullptr) continue;
    gsize len = 0;
    const gchar* data = lib.secret_value_get(value, &len);
    out = SecretBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len));
  }
  lib.g_hash_table_unref(values);
  return out;
}

// The slow way, through the store's item objects, for a search that found locked items only:
// they are unlocked when the store can (it may ask the person), and a keyring that stays
// locked is an error instead of looking like a missing item.
Result<std::optional<SecretBytes>> unlock_and_read(SecretService* svc, GHashTable* attributes) {
  const SecretLibrary& lib = secret_library();
  GErrorHolder err;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  GList* items = lib.secret_service_search_sync(svc, schema(), attributes, flags, nullptr, &err.e);
  if (err.e != nullptr) {
    lib.g_list_free_full(items, lib.g_object_unref);
    return fail(err.to_error("falha ao ler o chaveiro"));
  }
  if (items == nullptr) return std::optional<SecretBytes>();

  // Unlocked items come first; take the first one that yields its secret.
  Result<std::optional<SecretBytes>> out =
      fail(Error("o chaveiro está bloqueado").context("falha ao ler o chaveiro"));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (lib.secret_item_get_locked(item)) continue;
    SecretValue* value = lib.secret_item_get_secret(item);
    if (value == nullptr) {
      GErrorHolder load_err;
      if (!lib.secret_item_load_secret_sync(item, nullptr, &load_err.e)) {
        out = fail(load_err.to_error("falha ao ler o chaveiro"));
        continue;
      }
      value = lib.secret_item_get_secret(item);
    }
    if (value == nullptr) {
      out = fail(Error("item sem segredo").context("falha ao ler o chaveiro"));
      continue;
    }
    gsize len = 0;
    const gchar* data = lib.secret_value_get(value, &len);
    SecretBytes bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len));
    lib.secret_value_unref(value);
    out = std::optional<SecretBytes>(std::move(bytes));
    break;
  }
  lib.g_list_free_full(items, lib.g_object_unref);
  return out;
}

}  // namespace

void connect_secret_store() {
  const SecretLibrary& lib = secret_library();
  if (!lib.failure.empty()) return;
  // The session bus connection is shared and kept by GLib for the process; the store's
  // service object takes it up.
  static GDBusConnection* const bus = [&lib] {
    GErrorHolder err;
    return lib.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  }();
  (void)bus;
}

Result<SecretEntry> SecretEntry::open(std::string service, std::string user) {
  const SecretLibrary& lib = secret_library();
  if (!lib.failure.empty())
    return fail(Error(lib.failure).context("chaveiro do sistema indisponível"));
  GErrorHolder err;
  SecretService* svc = lib.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
  if (svc == nullptr) return fail(err.to_error("chaveiro do sistema indisponível"));
  std::shared_ptr<void> holder(svc, [](void* p) { secret_library().g_object_unref(p); });
  return SecretEntry(std::move(holder), std::move(service), std::move(user));
}

Result<std::optional<SecretBytes>> SecretEntry::get() const {
  const SecretLibrary& lib = secret_library();  // loaded: an entry exists
  Attributes attrs(service_, user_);
  GErrorHolder err;
  gchar** open_paths = nullptr;
  gchar** locked_paths = nullptr;
  if (!lib.secret_service_search_for_dbus_paths_sync(service_of(store_), schema(), attrs.table,
                                                     nullptr, &open_paths, &locked_paths, &err.e))
    return fail(err.to_error("falha ao ler o chaveiro"));
  Paths open(open_paths);
  Paths locked(locked_paths);
  if (open.empty() && locked.empty()) return std::optional<SecretBytes>();

  // Open items first: a search and one read of their secrets.
  if (!open.empty()) {
    TH_TRY(auto secret, first_secret(service_of(store_), open));
    if (secret) return secret;
  }
  if (!locked.empty()) return unlock_and_read(service_of(store_), attrs.table);
  return fail(Error("item sem segredo").context("falha ao ler o chaveiro"));
}

Status SecretEntry::set(std::span<const uint8_t> secret) const {
  const SecretLibrary& lib = secret_library();  // loaded: an entry exists
  Attributes attrs(service_, user_);
  // The value copies the bytes into the library's wiping memory.
  SecretValue* value =
      lib.secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                           static_cast<gssize>(secret.size()), "application/octet-stream");
  std::string label = user_ + "." + service_;
  GErrorHolder err;
  gboolean ok = lib.secret_service_store_sync(service_of(store_), schema(), attrs.table,
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                              nullptr, &err.e);
  lib.secret_value_unref(value);
  if (!ok) return fail(err.to_error("falha ao gravar no chaveiro"));
  return {};
}

Result<bool> SecretEntry::remove() const {
  const SecretLibrary& lib = secret_library();  // loaded: an entry exists
  Attributes attrs(service_, user_);
  GErrorHolder err;
  // Searched with the locked items, so that a locked keyring fails instead of looking empty.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  GList* items = lib.secret_service_search_sync(service_of(store_), schema(), attrs.table, flags,
                                                nullptr, &err.e);
  if (err.e != nullptr) {
    lib.g_list_free_full(items, lib.g_object_unref);
    return fail(err.to_error("falha ao apagar do chaveiro"));
  }
  Result<bool> out = items != nullptr;
  for (GList* l = items; l != nullptr && out; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (lib.secret_item_get_locked(item)) {
      out = fail(Error("o chaveiro está bloqueado").context("falha ao apagar do chaveiro"));
      break;
    }
    GErrorHolder del_err;
    if (!lib.secret_item_delete_sync(item, nullptr, &del_err.e))
      out = fail(del_err.to_error("falha ao apagar do chaveiro"));
  }
  lib.g_list_free_full(items, lib.g_object_unref);
  return out;
}

}  // namespace tarnhollow::platform
