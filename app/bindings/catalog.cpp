/*
 * Connects the application to the library through a table of C functions. Catalog and the free
 * functions turn C++ values into byte buffers, make the call and turn any answer back into C++. In
 * the other direction the library calls the observer functions with a numeric handle, which
 * ObserverMap resolves to a live observer. A call counter in Catalog decides when the library's
 * object is freed, so destroy() can come while a dispatch is still running.
 */
#include "app/bindings/catalog.hpp"

#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "app/bindings/convert.hpp"
#include "app/bindings/library.hpp"

namespace tarnhollow::app::bindings {

// ---- Observer map ----

struct ObserverMap::Impl {
  mutable std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<CatalogObserver>> entries;
  // Handles run 1, 3, 5 and so on, which leaves 0 free as the failure result of observer_clone().
  uint64_t next = 1;
};

ObserverMap::ObserverMap() : impl_(std::make_unique<Impl>()) {
  impl_->entries.reserve(31);
}

ObserverMap& ObserverMap::instance() {
  // Never destroyed: the library may call back while the process is ending.
  static ObserverMap* map = new ObserverMap();
  return *map;
}

uint64_t ObserverMap::insert(std::shared_ptr<CatalogObserver> observer) {
  std::lock_guard lock(impl_->mutex);
  uint64_t handle = impl_->next;
  impl_->next += 2;
  if (!impl_->entries.emplace(handle, std::move(observer)).second)
    throw InternalException("ConcurrentHandleMap: Duplicate handle");
  return handle;
}

// Returns a share in the observer, so it lives through a callback even if another thread removes
// its handle meanwhile.
std::shared_ptr<CatalogObserver> ObserverMap::find(uint64_t handle) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find(handle);
  return it == impl_->entries.end() ? nullptr : it->second;
}

void ObserverMap::remove(uint64_t handle) {
  // Locals are destroyed in reverse order, so declaring this before the lock means the lock is
  // released first. An observer's destructor can then use the map without blocking on a mutex its
  // own thread holds.
  std::shared_ptr<CatalogObserver> gone;  // released outside the lock
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find(handle);
  if (it == impl_->entries.end()) return;
  gone = std::move(it->second);
  impl_->entries.erase(it);
}

size_t ObserverMap::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

// ---- Observer callbacks, entered on the library's executor thread ----

namespace {

// Reports a failure back to the library as status 2 with the message; nothing escapes.
void fail_status(FfiCallStatus* status, const char* message) {
  // Copying the message into a buffer can itself throw; the status then carries the code with an
  // empty buffer.
  status->code = 2;
  try {
    status->error_buf = lower_string(message);
  } catch (...) {
    status->error_buf = FfiByteBuffer{};
  }
}

template <class Deliver>
void callback(uint64_t handle, FfiByteBuffer value, FfiCallStatus* status, Deliver deliver) {
  // An exception must not unwind through a C function into the library, so each one is turned into
  // a status.
  try {
    auto observer = ObserverMap::instance().find(handle);
    if (!observer) {
      // No deliver function will run to take the buffer, so it is freed here.
      free_buffer(value);
      throw InternalException(fmt::format("No callback in handlemap '{}'", handle));
    }
    deliver(*observer, value);
    status->code = 0;
  } catch (const std::exception& e) {
    fail_status(status, e.what());
  } catch (...) {
    fail_status(status, "unknown failure in the application's observer");
  }
}

extern "C" void observer_free(uint64_t handle) {
  try {
    ObserverMap::instance().remove(handle);
  } catch (...) {
  }
}

// Gives the same observer a second handle, which has to be freed separately. find() has released
// the mutex before insert() takes it, so the two calls do not block each other.
extern "C" uint64_t observer_clone(uint64_t handle) {
  try {
    auto observer = ObserverMap::instance().find(handle);
    return observer ? ObserverMap::instance().insert(std::move(observer)) : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" void observer_on_snapshot(uint64_t handle, FfiByteBuffer value, void*,
                                     FfiCallStatus* status) {
  callback(handle, value, status,
           [](CatalogObserver& o, FfiByteBuffer b) { o.on_snapshot(lift_snapshot(b)); });
}

extern "C" void observer_on_event(uint64_t handle, FfiByteBuffer value, void*,
                                  FfiCallStatus* status) {
  callback(handle, value, status,
           [](CatalogObserver& o, FfiByteBuffer b) { o.on_event(lift_shell_event(b)); });
}

// The library keeps the table's address: it lives for the whole process.
FfiObserverTable observer_table{observer_free, observer_clone, observer_on_snapshot,
                                observer_on_event};

}  // namespace

void register_observer_table(const Imports& im) {
  static bool registered = false;
  // Calls after the first do nothing, so the table is handed over once.
  if (registered) return;
  registered = true;
  im.init_callback_vtable(&observer_table);
}

// ---- Catalog ----

Catalog::Catalog(std::shared_ptr<CatalogObserver> observer,
                 const std::optional<std::string>& link) {
  const Imports& im = imports();
  // Resolved before the handle is inserted, so a failure here leaves nothing in the map to undo.
  auto ctor = require(im.catalog_new, "tarnhollow_catalog_ffi_fn_constructor_catalog_new");
  uint64_t handle = ObserverMap::instance().insert(std::move(observer));
  FfiByteBuffer link_buf;
  try {
    link_buf = lower_optional_string(link);
  } catch (...) {
    // The library has not seen the handle yet, so it cannot release it.
    ObserverMap::instance().remove(handle);
    throw;
  }
  // On failure the library has released the observer handle through the table's free slot.
  pointer_ = call([&](FfiCallStatus* st) { return ctor(handle, link_buf, st); });
}

Catalog::~Catalog() {
  // destroy() may throw, and a destructor must not. After an explicit destroy() this does nothing.
  try {
    destroy();
  } catch (...) {
  }
}

// The object itself holds one count and each running call another, so 0 means it is gone for good.
// A plain add could raise the count from 0 again; here a failed exchange reloads the count and
// both checks run anew.
void Catalog::increment_call_counter() {
  int64_t count = call_counter_.load();
  for (;;) {
    if (count == 0) throw ObjectDisposedException("'Catalog' object has already been destroyed");
    if (count == std::numeric_limits<int64_t>::max())
      throw OverflowException("'Catalog' call counter would overflow");
    if (call_counter_.compare_exchange_weak(count, count + 1)) return;
  }
}

void Catalog::decrement_call_counter() {
  // fetch_sub returns the old value, so 1 means this was the last count. If destroy() comes during
  // one dispatch, the count goes from 2 to 1 and nothing is freed; the end of the dispatch takes
  // it to 0 and frees the object.
  if (call_counter_.fetch_sub(1) == 1) {
    auto f = require(imports().free_catalog, "tarnhollow_catalog_ffi_fn_free_catalog");
    call([&](FfiCallStatus* st) { f(pointer_, st); });
  }
}

void Catalog::dispatch(const catalog::Action& action) {
  increment_call_counter();
  // Gives the count back on every way out, exceptions included.
  struct Release {
    Catalog* self;
    ~Release() {
      try {
        self->decrement_call_counter();
      } catch (...) {
      }
    }
  } release{this};
  const Imports& im = imports();
  auto clone = require(im.clone_catalog, "tarnhollow_catalog_ffi_fn_clone_catalog");
  auto method = require(im.catalog_dispatch, "tarnhollow_catalog_ffi_fn_method_catalog_dispatch");
  // The method call gets a handle of its own, so pointer_ stays valid for later calls.
  uint64_t clone_handle = call([&](FfiCallStatus* st) { return clone(pointer_, st); });
  FfiByteBuffer buf;
  try {
    buf = lower_action(action);
  } catch (...) {
    // The clone was meant for the call; give it back.
    auto f = require(im.free_catalog, "tarnhollow_catalog_ffi_fn_free_catalog");
    call([&](FfiCallStatus* st) { f(clone_handle, st); });
    throw;
  }
  call([&](FfiCallStatus* st) { method(clone_handle, buf, st); });
}

void Catalog::destroy() {
  // Only the first call wins the exchange. A second decrement could take away the count of a
  // running dispatch and free the object under it.
  int expected = 0;
  if (!was_destroyed_.compare_exchange_strong(expected, 1)) return;
  decrement_call_counter();
}

// ---- Free functions ----

std::string t(catalog::Language language, const std::string& key) {
  auto f = require(imports().t, "tarnhollow_catalog_ffi_fn_func_t");
  // If a later conversion throws, the guards still hold the earlier buffers and free them. They
  // let go just before the call, which takes the buffers over. The functions below follow the same
  // pattern.
  BufferGuard lang(lower_language(language));
  BufferGuard k(lower_string(key));
  FfiByteBuffer a = lang.release(), b = k.release();
  return lift_string(call([&](FfiCallStatus* st) { return f(a, b, st); }));
}

std::string t_with(catalog::Language language, const std::string& key,
                   const std::map<std::string, std::string>& params) {
  auto f = require(imports().t_with, "tarnhollow_catalog_ffi_fn_func_t_with");
  BufferGuard lang(lower_language(language));
  BufferGuard k(lower_string(key));
  BufferGuard p(lower_string_map(params));
  FfiByteBuffer a = lang.release(), b = k.release(), c = p.release();
  return lift_string(call([&](FfiCallStatus* st) { return f(a, b, c, st); }));
}

std::optional<std::string> access_link(const std::string& workspace, const std::string& id) {
  auto f = require(imports().access_link, "tarnhollow_catalog_ffi_fn_func_access_link");
  BufferGuard w(lower_string(workspace));
  BufferGuard i(lower_string(id));
  FfiByteBuffer a = w.release(), b = i.release();
  return lift_optional_string(call([&](FfiCallStatus* st) { return f(a, b, st); }));
}

std::optional<std::string> agents_page_url(const std::string& workspace,
                                           catalog::Language language) {
  auto f = require(imports().agents_page_url, "tarnhollow_catalog_ffi_fn_func_agents_page_url");
  BufferGuard w(lower_string(workspace));
  BufferGuard l(lower_language(language));
  FfiByteBuffer a = w.release(), b = l.release();
  return lift_optional_string(call([&](FfiCallStatus* st) { return f(a, b, st); }));
}

bool apply_pending_update() {
  auto f = require(imports().apply_pending_update,
                   "tarnhollow_catalog_ffi_fn_func_apply_pending_update");
  // The library answers with a number; any value but 0 counts as true.
  return call([&](FfiCallStatus* st) { return f(st); }) != 0;
}

}  // namespace tarnhollow::app::bindings
