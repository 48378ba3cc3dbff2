// The catalog library as this program sees it: loaded once per process from the folder of the
// running executable, checked (contract version and the ten checksums) before any other entry
// point is used, and called through helpers that turn every failure status into an exception.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/bindings/ffi_types.hpp"

namespace tarnhollow::app::bindings {

struct BindingException : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct UndeclaredErrorException : BindingException {
  using BindingException::BindingException;
};
struct PanicException : BindingException {
  using BindingException::BindingException;
};
struct InternalException : BindingException {
  using BindingException::BindingException;
};
struct AllocationException : BindingException {
  using BindingException::BindingException;
};
struct ContractVersionException : BindingException {
  using BindingException::BindingException;
};
struct ContractChecksumException : BindingException {
  using BindingException::BindingException;
};
struct StreamUnderflowException : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The library could not be loaded or checked; it wraps the first cause (std::nested_exception)
// and is raised again by every later use in the process.
struct InitializationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A call on a Catalog that has already been destroyed.
struct ObjectDisposedException : std::logic_error {
  using std::logic_error::logic_error;
};
struct OverflowException : std::overflow_error {
  using std::overflow_error::overflow_error;
};

inline constexpr uint32_t kContractVersion = 30;
inline constexpr const char* kLibraryFileName = "libtarnhollow_catalog_ffi.so";

// The entry points this program uses. Those the start-up checks need are bound at load; the
// others are looked up then too and left null when missing, so only their operations fail.
struct Imports {
  uint64_t (*catalog_new)(uint64_t observer, FfiByteBuffer link, FfiCallStatus*) = nullptr;
  uint64_t (*clone_catalog)(uint64_t handle, FfiCallStatus*) = nullptr;
  void (*free_catalog)(uint64_t handle, FfiCallStatus*) = nullptr;
  void (*catalog_dispatch)(uint64_t handle, FfiByteBuffer action, FfiCallStatus*) = nullptr;
  FfiByteBuffer (*access_link)(FfiByteBuffer workspace, FfiByteBuffer id, FfiCallStatus*) = nullptr;
  FfiByteBuffer (*agents_page_url)(FfiByteBuffer workspace, FfiByteBuffer language,
                                   FfiCallStatus*) = nullptr;
  int8_t (*apply_pending_update)(FfiCallStatus*) = nullptr;
  FfiByteBuffer (*t)(FfiByteBuffer language, FfiByteBuffer key, FfiCallStatus*) = nullptr;
  FfiByteBuffer (*t_with)(FfiByteBuffer language, FfiByteBuffer key, FfiByteBuffer params,
                          FfiCallStatus*) = nullptr;
  FfiByteBuffer (*buffer_alloc)(uint64_t size, FfiCallStatus*) = nullptr;
  void (*buffer_free)(FfiByteBuffer, FfiCallStatus*) = nullptr;
  void (*init_callback_vtable)(FfiObserverTable*) = nullptr;
};

// The folder of the running executable (/proc/self/exe), where the library is installed.
std::filesystem::path executable_dir();

// The checked imports. The first call loads and checks the library and registers the observer
// table; a failure is remembered and raised (as InitializationError) by every call after it.
const Imports& imports();

// Loads and checks the library now, on the calling thread, without raising: a failure is kept
// for the first call of imports(). Lets another thread take the loading off the UI thread.
void preload() noexcept;

// Throws InternalException naming the entry point when it is missing.
template <class F>
F require(F f, const char* name) {
  if (f == nullptr)
    throw InternalException(std::string("the catalog library has no entry point ") + name);
  return f;
}

// Turns a failure status into an exception (status 0 returns); frees the error buffer.
void check_status(FfiCallStatus& status);

// Makes one call with a zeroed status and checks it.
template <class F>
auto call(F&& f) {
  FfiCallStatus status{};
  if constexpr (std::is_void_v<decltype(f(&status))>) {
    f(&status);
    check_status(status);
  } else {
    auto result = f(&status);
    check_status(status);
    return result;
  }
}

// Buffers of the library's allocator.
FfiByteBuffer alloc_buffer(int64_t size);
void free_buffer(FfiByteBuffer buffer);
// A string on its own is the whole buffer as UTF-8, no length prefix.
FfiByteBuffer lower_string(std::string_view text);
FfiByteBuffer lower_bytes(const std::string& bytes);
std::string lift_string(FfiByteBuffer buffer);  // frees the buffer

// Frees the buffer when it goes out of scope (unless released).
class BufferGuard {
 public:
  explicit BufferGuard(FfiByteBuffer b) : b_(b) {}
  ~BufferGuard();
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;
  FfiByteBuffer release() {
    armed_ = false;
    return b_;
  }
  const FfiByteBuffer& get() const { return b_; }

 private:
  FfiByteBuffer b_;
  bool armed_ = true;
};

}  // namespace tarnhollow::app::bindings
