// The exported C functions. Each one converts its arguments, runs its body and reports through
// its CallStatus; the linker script keeps everything else private to the library.
#include <atomic>
#include <cstring>
#include <limits>

#include "catalog-ffi/c_api.h"
#include "catalog-ffi/call.hpp"
#include "catalog-ffi/catalog.hpp"
#include "catalog-ffi/library_functions.hpp"

namespace catalog = tarnhollow::catalog;
namespace ffi = tarnhollow::catalog::ffi;
namespace wire = tarnhollow::catalog::wire;

namespace {

// Holds the one table of the process, null until the init function stores it. Only the pointer is
// kept, so the table must outlive each Observer built from it. The release store pairs with the
// acquire load in the constructor, so a thread that sees the pointer also sees the slots filled in
// before it was registered.
std::atomic<const ObserverTable*> observer_table{nullptr};

// A handle is the object's address as an integer. Zero is the only bad value recognised here; any
// other number is taken as a live Catalog, so the caller must hold a reference for the whole call.
catalog::Catalog* catalog_of(uint64_t handle) {
  if (handle == 0) throw ffi::CallFailure("null Catalog handle");
  return reinterpret_cast<catalog::Catalog*>(static_cast<uintptr_t>(handle));
}

// Turns a failed allocation into an exception, so that a guarded body can return the buffer in one
// expression. The caller receives ownership of it.
ByteBuffer owned_string(std::string_view text) {
  auto buffer = ffi::string_buffer(text);
  if (!buffer) throw ffi::CallFailure(buffer.error().message());
  return *buffer;
}

}  // namespace

extern "C" {

// ---- Version and checksums ----

uint32_t ffi_tarnhollow_catalog_ffi_contract_version(void) {
  return TARNHOLLOW_CATALOG_FFI_CONTRACT_VERSION;
}
uint16_t tarnhollow_catalog_ffi_checksum_constructor_catalog_new(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_CONSTRUCTOR_CATALOG_NEW;
}
uint16_t tarnhollow_catalog_ffi_checksum_func_access_link(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_ACCESS_LINK;
}
uint16_t tarnhollow_catalog_ffi_checksum_func_agents_page_url(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_AGENTS_PAGE_URL;
}
uint16_t tarnhollow_catalog_ffi_checksum_func_apply_pending_update(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_APPLY_PENDING_UPDATE;
}
uint16_t tarnhollow_catalog_ffi_checksum_func_install_to_path(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_INSTALL_TO_PATH;
}
uint16_t tarnhollow_catalog_ffi_checksum_func_t(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_T;
}
uint16_t tarnhollow_catalog_ffi_checksum_func_t_with(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_T_WITH;
}
uint16_t tarnhollow_catalog_ffi_checksum_method_catalog_dispatch(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_METHOD_CATALOG_DISPATCH;
}
uint16_t tarnhollow_catalog_ffi_checksum_method_catalogobserver_on_event(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_METHOD_CATALOGOBSERVER_ON_EVENT;
}
uint16_t tarnhollow_catalog_ffi_checksum_method_catalogobserver_on_snapshot(void) {
  return TARNHOLLOW_CATALOG_FFI_CHECKSUM_METHOD_CATALOGOBSERVER_ON_SNAPSHOT;
}

// ---- Buffers ----

ByteBuffer ffi_tarnhollow_catalog_ffi_buffer_alloc(uint64_t size, CallStatus* status) {
  return ffi::guarded(status, [&] {
    auto buffer = ffi::allocate(size);
    if (!buffer) throw ffi::CallFailure(buffer.error().message());
    return *buffer;
  });
}

ByteBuffer ffi_tarnhollow_catalog_ffi_buffer_from_bytes(ForeignBytes bytes, CallStatus* status) {
  return ffi::guarded(status, [&] {
    // This comes before the cast to size_t, where -1 would become the largest possible length.
    if (bytes.len < 0) throw ffi::CallFailure("bytes length negative or overflowed");
    // A null pointer with length 0 passes and gives an empty buffer.
    if (bytes.data == nullptr && bytes.len != 0)
      throw ffi::CallFailure("null ForeignBytes had non-zero length");
    return owned_string(
        {reinterpret_cast<const char*>(bytes.data), static_cast<size_t>(bytes.len)});
  });
}

void ffi_tarnhollow_catalog_ffi_buffer_free(ByteBuffer buffer, CallStatus* status) {
  ffi::guarded(status, [&] {
    // A malformed buffer is reported and left alone; its fields are not used to release anything.
    if (!ffi::well_formed(buffer)) throw ffi::CallFailure(ffi::malformed_text(buffer));
    ffi::release(buffer);
  });
}

ByteBuffer ffi_tarnhollow_catalog_ffi_buffer_reserve(ByteBuffer buffer, uint64_t additional,
                                                     CallStatus* status) {
  return ffi::guarded(status, [&] {
    // Arguments holds the address of the parameter, not a copy, so what is later assigned to
    // `buffer` decides what gets released when the body ends.
    ffi::Arguments args{&buffer};
    args.check();
    // Compared by subtraction because the sum could wrap: with len 10 and additional at the
    // maximum minus 5, the sum would come out as 4 and look as if it fitted.
    if (additional > std::numeric_limits<uint64_t>::max() - buffer.len)
      throw ffi::CallFailure("buffer capacity overflow");
    const uint64_t wanted = buffer.len + additional;
    // With len 10 and capacity 16, asking for 6 more gives 16 and returns the same buffer; asking
    // for 7 gives 17 and moves to a new one.
    if (wanted <= buffer.capacity) {
      ByteBuffer same = buffer;
      buffer = ByteBuffer{};  // handed back, not released
      return same;
    }
    // If this fails, the old buffer still belongs to `args` and goes with it, so the caller must
    // not use it after an error either.
    auto bigger = ffi::allocate(wanted);
    if (!bigger) throw ffi::CallFailure(bigger.error().message());
    // An empty buffer may have a null pointer, which memcpy does not accept even for zero bytes.
    if (buffer.len > 0) std::memcpy(bigger->data, buffer.data, static_cast<size_t>(buffer.len));
    // Reserving adds room, not content: the length stays as it was. The old buffer is released
    // after the copy, when `args` leaves.
    bigger->len = buffer.len;
    return *bigger;
  });
}

// ---- The Catalog object ----

void tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver(const ObserverTable* table) {
  // Must run before the first Catalog is constructed. A later call affects only new catalogs,
  // since each Observer keeps the pointer it was given.
  observer_table.store(table, std::memory_order_release);
}

uint64_t tarnhollow_catalog_ffi_fn_constructor_catalog_new(uint64_t observer, ByteBuffer link,
                                                           CallStatus* status) {
  // Loaded once, so that the Observer and the null check below speak of the same table even if
  // another is registered meanwhile.
  const ObserverTable* table = observer_table.load(std::memory_order_acquire);
  // The observer handle is ours from the first instruction: whoever holds it releases it on
  // every way out, this call until a Catalog takes it over.
  catalog::Observer owned(observer, table);
  return ffi::guarded(status, [&]() -> uint64_t {
    ffi::Arguments args{&link};
    args.check();
    auto url = args.lift<wire::OptionalString>(0, "link");
    if (table == nullptr) throw ffi::CallFailure("no CatalogObserver table is registered");
    // The move clears the table pointer in `owned`, so its destructor then calls nothing and the
    // observer is not released twice.
    auto created = catalog::Catalog::create(std::move(owned), std::move(url));
    if (!created) throw ffi::CallFailure(created.error().message());
    // The handle carries the count of 1 the object starts with; a free or a dispatch must give it
    // back.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(*created));
  });
}

void tarnhollow_catalog_ffi_fn_method_catalog_dispatch(uint64_t handle, ByteBuffer action,
                                                       CallStatus* status) {
  // A caller that wants to keep its handle clones it first: the count goes from 1 to 2, and back
  // to 1 when the dispatch ends.
  ffi::guarded(status, [&] {
    ffi::Arguments args{&action};
    // A null handle throws before `consumed` exists, so no reference is given back, while `args`
    // already owns the action buffer.
    catalog::Catalog* object = catalog_of(handle);
    // The call consumed one reference, whatever happens to the action.
    struct Consumed {
      catalog::Catalog* c;
      ~Consumed() { c->release(); }
    } consumed{object};
    // Checked only after `consumed` is in place, so a malformed action costs the reference as
    // well.
    args.check();
    // The reference is held until this returns. If it was the last, the destructor queues Shutdown
    // behind the action just sent.
    object->dispatch(args.lift<catalog::Action>(0, "action"));
  });
}

uint64_t tarnhollow_catalog_ffi_fn_clone_catalog(uint64_t handle, CallStatus* status) {
  return ffi::guarded(status, [&] {
    // The same number comes back, so clones cannot be told apart; what matters is one free or
    // dispatch for each.
    catalog_of(handle)->retain();
    return handle;
  });
}

void tarnhollow_catalog_ffi_fn_free_catalog(uint64_t handle, CallStatus* status) {
  ffi::guarded(status, [&] { catalog_of(handle)->release(); });
}

// ---- Free functions ----

ByteBuffer tarnhollow_catalog_ffi_fn_func_access_link(ByteBuffer workspace, ByteBuffer id,
                                                      CallStatus* status) {
  return ffi::guarded(status, [&] {
    ffi::Arguments args{&workspace, &id};
    args.check();
    // An absent link is a successful call whose buffer encodes "absent", not a failure status.
    return ffi::encode_buffer<wire::OptionalString>(
        catalog::access_link(args.text(0), args.text(1)));
  });
}

ByteBuffer tarnhollow_catalog_ffi_fn_func_agents_page_url(ByteBuffer workspace, ByteBuffer language,
                                                          CallStatus* status) {
  return ffi::guarded(status, [&] {
    ffi::Arguments args{&workspace, &language};
    args.check();
    // The index is the position in the `args` list above, so reordering that list means changing
    // the indexes too.
    auto lang = args.lift<catalog::Language>(1, "language");
    return ffi::encode_buffer<wire::OptionalString>(catalog::agents_page_url(args.text(0), lang));
  });
}

int8_t tarnhollow_catalog_ffi_fn_func_apply_pending_update(CallStatus* status) {
  // A problem while applying the update also arrives as 0, with a successful status.
  return ffi::guarded(status, [&]() -> int8_t { return catalog::apply_pending_update() ? 1 : 0; });
}

void tarnhollow_catalog_ffi_fn_func_install_to_path(CallStatus* status) {
  ffi::guarded(status, [&] {
    // The error is encoded before the status is touched, so an exception here is reported by
    // `guarded` instead. Otherwise the call ends in CALL_ERROR with the typed error; it has no
    // successful outcome.
    ByteBuffer error = ffi::encode_buffer(catalog::install_to_path());
    ffi::set_failure(status, CALL_ERROR, error);
  });
}

ByteBuffer tarnhollow_catalog_ffi_fn_func_t(ByteBuffer language, ByteBuffer key,
                                            CallStatus* status) {
  return ffi::guarded(status, [&] {
    ffi::Arguments args{&language, &key};
    args.check();
    auto lang = args.lift<catalog::Language>(0, "language");
    return owned_string(catalog::t(lang, args.text(1)));
  });
}

ByteBuffer tarnhollow_catalog_ffi_fn_func_t_with(ByteBuffer language, ByteBuffer key,
                                                 ByteBuffer params, CallStatus* status) {
  return ffi::guarded(status, [&] {
    ffi::Arguments args{&language, &key, &params};
    args.check();
    auto lang = args.lift<catalog::Language>(0, "language");
    // Language and params are both decoded before the lookup, so a bad one fails the call without
    // looking up the key.
    auto map = args.lift<wire::StringMap>(2, "params");
    return owned_string(catalog::t_with(lang, args.text(1), map));
  });
}

}  // extern "C"
