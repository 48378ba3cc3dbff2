/*
 * Loads the catalog library once, keeps the outcome for the life of the process and carries the
 * buffer traffic with its allocator. The first use of imports() or preload() runs load(), which
 * checks the contract before binding entry points, and then registers the observer table. Success
 * or failure is stored, and imports() hands out the one or raises the other. Allocation and
 * release go through call(), so check_status() sees the result of both.
 */
#include "app/bindings/library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

namespace tarnhollow::app::bindings {

// Defined with the observer callbacks: the last step of the start-up checks.
void register_observer_table(const Imports& imports);

namespace {

struct Checksum {
  const char* symbol;
  uint16_t expected;
};

// The order in which they are compared; the first difference stops the check.
constexpr Checksum kChecksums[] = {
    {"tarnhollow_catalog_ffi_checksum_func_access_link", 31633},
    {"tarnhollow_catalog_ffi_checksum_func_agents_page_url", 10574},
    {"tarnhollow_catalog_ffi_checksum_func_apply_pending_update", 22310},
    {"tarnhollow_catalog_ffi_checksum_func_install_to_path", 54788},
    {"tarnhollow_catalog_ffi_checksum_func_t", 3696},
    {"tarnhollow_catalog_ffi_checksum_func_t_with", 9307},
    {"tarnhollow_catalog_ffi_checksum_method_catalog_dispatch", 19268},
    {"tarnhollow_catalog_ffi_checksum_constructor_catalog_new", 19939},
    {"tarnhollow_catalog_ffi_checksum_method_catalogobserver_on_snapshot", 9537},
    {"tarnhollow_catalog_ffi_checksum_method_catalogobserver_on_event", 53346},
};

// For entry points that start-up itself calls: a missing one ends the load.
void* required_symbol(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr)
    throw InternalException(fmt::format("the catalog library has no entry point {}", name));
  return sym;
}

// A missing symbol leaves the slot null without an error here; require() reports it when the
// operation is used.
template <class F>
void bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
}

// The order matters: the version is compared first, then the checksums, and pointers are bound
// only after both agree. The library is not closed afterwards, because the returned pointers lead
// into it.
Imports load() {
  // By absolute path only: a bare name would let the loader search elsewhere.
  const std::filesystem::path path = executable_dir() / kLibraryFileName;
  // RTLD_NOW resolves the library's function references here, so an unresolved one fails the load
  // instead of a later call. RTLD_LOCAL keeps its symbols out of the lookups of other libraries;
  // dlsym finds them through the handle.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // Reading dlerror() also clears it, so the text is fetched once and kept; it can be null.
    const char* why = dlerror();
    throw InternalException(
        fmt::format("cannot load the catalog library {}: {}", path.string(), why ? why : "?"));
  }

  auto version = reinterpret_cast<uint32_t (*)()>(
      required_symbol(lib, "ffi_tarnhollow_catalog_ffi_contract_version"))();
  // Only equality passes: with 30 expected, a library reporting 29 or 31 is refused.
  if (version != kContractVersion)
    throw ContractVersionException(fmt::format(
        "tarnhollow catalog bindings: contract version mismatch: expected {}, the library has {}",
        kContractVersion, version));
  for (const Checksum& c : kChecksums) {
    auto value = reinterpret_cast<uint16_t (*)()>(required_symbol(lib, c.symbol))();
    if (value != c.expected)
      throw ContractChecksumException(fmt::format(
          "tarnhollow catalog bindings: checksum mismatch: {} expected {}, the library has {}",
          c.symbol, c.expected, value));
  }

  Imports im;
  bind(lib, im.catalog_new, "tarnhollow_catalog_ffi_fn_constructor_catalog_new");
  bind(lib, im.clone_catalog, "tarnhollow_catalog_ffi_fn_clone_catalog");
  bind(lib, im.free_catalog, "tarnhollow_catalog_ffi_fn_free_catalog");
  bind(lib, im.catalog_dispatch, "tarnhollow_catalog_ffi_fn_method_catalog_dispatch");
  bind(lib, im.access_link, "tarnhollow_catalog_ffi_fn_func_access_link");
  bind(lib, im.agents_page_url, "tarnhollow_catalog_ffi_fn_func_agents_page_url");
  bind(lib, im.apply_pending_update, "tarnhollow_catalog_ffi_fn_func_apply_pending_update");
  bind(lib, im.t, "tarnhollow_catalog_ffi_fn_func_t");
  bind(lib, im.t_with, "tarnhollow_catalog_ffi_fn_func_t_with");
  bind(lib, im.buffer_alloc, "ffi_tarnhollow_catalog_ffi_buffer_alloc");
  bind(lib, im.buffer_free, "ffi_tarnhollow_catalog_ffi_buffer_free");
  // Required, unlike the bindings above, because registering the observers uses it during
  // start-up.
  im.init_callback_vtable = reinterpret_cast<void (*)(FfiObserverTable*)>(
      required_symbol(lib, "tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver"));
  return im;
}

// When failure is set, the imports must not be used: they may be empty, or complete if only the
// registration failed.
struct Loaded {
  Imports imports;
  std::exception_ptr failure;
};

// The exception is caught inside the initialiser on purpose. If it escaped, the static would stay
// uninitialised and the next call would load again.
Loaded& loaded() {
  static Loaded state = [] {
    Loaded l;
    try {
      l.imports = load();
      // The imports are passed in because calling imports() from here would re-enter the static
      // that is still being initialised.
      register_observer_table(l.imports);
    } catch (...) {
      l.failure = std::current_exception();
    }
    return l;
  }();
  return state;
}

}  // namespace

std::filesystem::path executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw InternalException("cannot locate the running executable");
  // readlink writes no terminating null, so the string is built from the returned length.
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path();
}

void preload() noexcept {
  (void)loaded();
}

const Imports& imports() {
  // A function-local static runs its initialiser exactly once, the other threads waiting.
  Loaded& l = loaded();
  if (l.failure) {
    try {
      // Rethrown to make it the current exception, which is what throw_with_nested stores as the
      // cause.
      std::rethrow_exception(l.failure);
    } catch (const std::exception& e) {
      std::throw_with_nested(
          InitializationError(std::string("the catalog library is unusable: ") + e.what()));
    }
  }
  return l.imports;
}

// Each failure branch releases error_buf before throwing, so callers must not free it again.
// Status 0 leaves it untouched.
void check_status(FfiCallStatus& status) {
  switch (status.code) {
    case 0:
      return;
    case 1:
      free_buffer(status.error_buf);
      throw UndeclaredErrorException(
          "the catalog library returned an error that its interface does not declare");
    case 2: {
      if (status.error_buf.len > 0 && status.error_buf.data != nullptr) {
        // The text is copied out first, since the next step frees the memory it came from.
        std::string message(reinterpret_cast<const char*>(status.error_buf.data),
                            status.error_buf.len);
        free_buffer(status.error_buf);
        throw PanicException(message);
      }
      free_buffer(status.error_buf);
      throw PanicException("the catalog library failed unexpectedly");
    }
    default: {
      free_buffer(status.error_buf);
      throw InternalException(
          fmt::format("the catalog library returned an unknown status code {}", status.code));
    }
  }
}

// Accepts 0 to 2147483647 bytes; one more is refused before the library is asked. The caller fills
// the buffer and sets len.
FfiByteBuffer alloc_buffer(int64_t size) {
  if (size < 0 || size > INT32_MAX)
    throw AllocationException(fmt::format("cannot allocate a buffer of {} bytes", size));
  auto f = require(imports().buffer_alloc, "ffi_tarnhollow_catalog_ffi_buffer_alloc");
  FfiByteBuffer b = call([&](FfiCallStatus* st) { return f(static_cast<uint64_t>(size), st); });
  // Null is a valid answer for size 0 only.
  if (b.data == nullptr && size > 0)
    throw AllocationException(
        fmt::format("the catalog library gave no memory for a buffer of {} bytes", size));
  return b;
}

void free_buffer(FfiByteBuffer buffer) {
  // A zeroed buffer, such as the error_buf of a status the library did not fill, owns nothing.
  // Null data with a non-zero capacity still goes back to the library.
  if (buffer.data == nullptr && buffer.capacity == 0) return;
  auto f = require(imports().buffer_free, "ffi_tarnhollow_catalog_ffi_buffer_free");
  // A failed release throws from here, so destructors have to catch it.
  call([&](FfiCallStatus* st) { f(buffer, st); });
}

FfiByteBuffer lower_bytes(const std::string& bytes) {
  FfiByteBuffer b = alloc_buffer(static_cast<int64_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(b.data, bytes.data(), bytes.size());
  // Set by hand to the bytes written: "abc" gives len 3, with no terminator counted.
  b.len = bytes.size();
  return b;
}

FfiByteBuffer lower_string(std::string_view text) {
  return lower_bytes(std::string(text));
}

std::string lift_string(FfiByteBuffer buffer) {
  // Placed before the empty check, because a buffer with len 0 can still have capacity to free.
  BufferGuard guard(buffer);
  if (buffer.len == 0 || buffer.data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.len);
}

BufferGuard::~BufferGuard() {
  // After release() the buffer belongs to whoever took it.
  if (!armed_) return;
  try {
    free_buffer(b_);
  } catch (...) {
    // A failed release leaks a buffer; it must not turn into a second failure.
  }
}

}  // namespace tarnhollow::app::bindings
