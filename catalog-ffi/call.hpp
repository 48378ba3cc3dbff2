// The library's side of every exported call: buffers allocated and released by this library,
// the arguments a call takes over, and the guard that turns every failure into a call status.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "catalog-ffi/c_api.h"
#include "catalog-ffi/wire/wire.hpp"

namespace tarnhollow::catalog::ffi {

// A new buffer of `size` zero bytes. A size of 0 still gives a non-null data pointer, so that
// an empty string never reaches a reader as a null pointer. Fails when memory runs out.
Result<ByteBuffer> allocate(uint64_t size);
// Overwrites the bytes with zeros (they may hold passwords and keys) and frees them. Buffers of
// capacity 0 own no memory.
void release(ByteBuffer buffer);
// Empty buffers may carry any data pointer; otherwise the pointer must be set and `len` within
// `capacity`.
bool well_formed(const ByteBuffer& buffer);
std::string malformed_text(const ByteBuffer& buffer);

Result<ByteBuffer> string_buffer(std::string_view text);

// Thrown inside a call to fail it with status 2 and the text; caught by `guarded`.
struct CallFailure : std::exception {
  explicit CallFailure(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

template <class T>
ByteBuffer encode_buffer(const T& value) {
  auto size = wire::encoded_size(value);
  if (!size) throw CallFailure(size.error().message());
  auto buffer = allocate(*size);
  if (!buffer) throw CallFailure(buffer.error().message());
  wire::encode_into(value, buffer->data);
  return *buffer;
}

// The ByteBuffer arguments of one call. Whatever happens, they are released when the call
// ends: converted or not, the call owns them.
class Arguments {
 public:
  Arguments(std::initializer_list<ByteBuffer*> buffers);
  ~Arguments();
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  // Throws CallFailure when one of the buffers is malformed.
  void check() const;
  std::span<const uint8_t> bytes(size_t i) const;
  std::string_view text(size_t i) const;

  // Converts argument `i` strictly; a failure names the argument.
  template <class T>
  T lift(size_t i, std::string_view name) const {
    auto value = wire::read_strict<T>(bytes(i));
    if (!value) throw CallFailure(conversion_text(name, value.error().message()));
    return std::move(*value);
  }

  static std::string conversion_text(std::string_view name, std::string_view reason);

 private:
  ByteBuffer* buffers_[3] = {};
  size_t count_ = 0;
};

void set_failure(CallStatus* status, int8_t code, ByteBuffer buffer);
void set_unexpected(CallStatus* status, std::string_view text) noexcept;

// Runs `body`; any failure, C++ exceptions of every kind included, becomes status 2 with its
// text and the zero value of the result. Nothing unwinds into the caller.
template <class F>
auto guarded(CallStatus* status, F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (const std::exception& e) {
    const char* what = e.what();
    set_unexpected(status, what != nullptr && *what != '\0' ? what : "Unknown panic!");
  } catch (...) {
    set_unexpected(status, "Unknown panic!");
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace tarnhollow::catalog::ffi
