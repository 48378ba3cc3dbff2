#include "catalog-ffi/catalog.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "base/text.hpp"
#include "catalog-ffi/call.hpp"
#include "core/config.hpp"

namespace tarnhollow::catalog {

namespace {

// An unset variable, or one that is not UTF-8, takes the built-in value; a set but empty one
// is used as it is (and then refused by the check).
std::string setting(const char* name, std::string_view built_in) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_utf8(value)) return std::string(built_in);
  return value;
}

}  // namespace

Observer::~Observer() {
  if (table_ != nullptr && table_->free != nullptr) table_->free(handle_);
}

namespace {

using Slot = void (*)(uint64_t, ByteBuffer, void*, CallStatus*);

template <class T>
Result<void> call_observer(uint64_t handle, Slot slot, const T& value) {
  if (slot == nullptr) return fail("Callback interface failure: no CatalogObserver table");
  ByteBuffer buffer;
  try {
    buffer = ffi::encode_buffer(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  uint8_t out_return = 0;  // both methods return nothing: never written
  CallStatus status{};
  slot(handle, buffer, &out_return, &status);
  if (status.code == CALL_SUCCESS) return {};
  // The error buffer is ours now, whatever the code.
  std::string text;
  if (ffi::well_formed(status.error_buf) && status.error_buf.len > 0)
    text.assign(reinterpret_cast<const char*>(status.error_buf.data),
                static_cast<size_t>(status.error_buf.len));
  if (ffi::well_formed(status.error_buf)) ffi::release(status.error_buf);
  if (status.code == CALL_ERROR) return fail("Callback interface method returned unexpected error");
  return fail("Callback interface failure: " + text);
}

}  // namespace

Result<void> Observer::on_snapshot(const Snapshot& snapshot) const {
  return call_observer(handle_, table_ ? table_->on_snapshot : nullptr, snapshot);
}

Result<void> Observer::on_event(ShellEvent event) const {
  return call_observer(handle_, table_ ? table_->on_event : nullptr, event);
}

Result<Catalog*> Catalog::create(Observer observer, std::optional<std::string> link) {
  // Owned from here on: every way out releases the observer.
  std::unique_ptr<Catalog, void (*)(Catalog*)> owned(new Catalog(std::move(observer)),
                                                     [](Catalog* c) { delete c; });
  (void)link;
  auto config = config::new_(setting("TARNHOLLOW_API_URL", TARNHOLLOW_DEFAULT_API_URL),
                             setting("TARNHOLLOW_ISSUER", TARNHOLLOW_DEFAULT_ISSUER));
  if (!config) return fail("configuração de api/issuer inválida: " + config.error().message());
  return owned.release();
}

void Catalog::dispatch(Action action) {
  // The executor that takes actions comes with the catalog's state machine; until then an
  // action is accepted and dropped, as it is once an executor has stopped.
  (void)action;
}

void Catalog::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace tarnhollow::catalog
