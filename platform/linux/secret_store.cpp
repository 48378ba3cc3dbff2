#include <libsecret/secret.h>

#include "platform/secret_store.hpp"

namespace tarnhollow::platform {

namespace {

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
    if (e != nullptr) g_error_free(e);
  }
  Error to_error(const char* what) const {
    std::string text = e != nullptr && e->message != nullptr ? e->message : "erro desconhecido";
    return Error(std::move(text)).context(what);
  }
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& user)
      : table(secret_attributes_build(schema(), "service", service.c_str(), "username",
                                      user.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

SecretService* service_of(const std::shared_ptr<void>& p) {
  return static_cast<SecretService*>(p.get());
}

}  // namespace

Result<SecretEntry> SecretEntry::open(std::string service, std::string user) {
  GErrorHolder err;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
  if (svc == nullptr) return fail(err.to_error("chaveiro do sistema indisponível"));
  std::shared_ptr<void> holder(svc, [](void* p) { g_object_unref(p); });
  return SecretEntry(std::move(holder), std::move(service), std::move(user));
}

Result<std::optional<SecretBytes>> SecretEntry::get() const {
  Attributes attrs(service_, user_);
  GErrorHolder err;
  // Locked items are included and unlocked when possible, so that a locked keyring is an
  // error instead of looking like a missing item.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  GList* items =
      secret_service_search_sync(service_of(store_), schema(), attrs.table, flags, nullptr, &err.e);
  if (err.e != nullptr) {
    g_list_free_full(items, g_object_unref);
    return fail(err.to_error("falha ao ler o chaveiro"));
  }
  if (items == nullptr) return std::optional<SecretBytes>();

  // Unlocked items come first; take the first one that yields its secret.
  Result<std::optional<SecretBytes>> out =
      fail(Error("o chaveiro está bloqueado").context("falha ao ler o chaveiro"));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      GErrorHolder load_err;
      if (!secret_item_load_secret_sync(item, nullptr, &load_err.e)) {
        out = fail(load_err.to_error("falha ao ler o chaveiro"));
        continue;
      }
      value = secret_item_get_secret(item);
    }
    if (value == nullptr) {
      out = fail(Error("item sem segredo").context("falha ao ler o chaveiro"));
      continue;
    }
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    SecretBytes bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len));
    secret_value_unref(value);
    out = std::optional<SecretBytes>(std::move(bytes));
    break;
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

Status SecretEntry::set(std::span<const uint8_t> secret) const {
  Attributes attrs(service_, user_);
  // The value copies the bytes into the library's wiping memory.
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream");
  std::string label = user_ + "." + service_;
  GErrorHolder err;
  gboolean ok =
      secret_service_store_sync(service_of(store_), schema(), attrs.table,
                                SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err.e);
  secret_value_unref(value);
  if (!ok) return fail(err.to_error("falha ao gravar no chaveiro"));
  return {};
}

Result<bool> SecretEntry::remove() const {
  Attributes attrs(service_, user_);
  GErrorHolder err;
  // Searched with the locked items, so that a locked keyring fails instead of looking empty.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  GList* items =
      secret_service_search_sync(service_of(store_), schema(), attrs.table, flags, nullptr, &err.e);
  if (err.e != nullptr) {
    g_list_free_full(items, g_object_unref);
    return fail(err.to_error("falha ao apagar do chaveiro"));
  }
  Result<bool> out = items != nullptr;
  for (GList* l = items; l != nullptr && out; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      out = fail(Error("o chaveiro está bloqueado").context("falha ao apagar do chaveiro"));
      break;
    }
    GErrorHolder del_err;
    if (!secret_item_delete_sync(item, nullptr, &del_err.e))
      out = fail(del_err.to_error("falha ao apagar do chaveiro"));
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

}  // namespace tarnhollow::platform
