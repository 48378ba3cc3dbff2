#include "catalog-ffi/call.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/secret.hpp"

namespace tarnhollow::catalog::ffi {

namespace {
// The data pointer of every empty buffer this library hands out.
uint8_t empty_byte = 0;
}  // namespace

Result<ByteBuffer> allocate(uint64_t size) {
  if (size == 0) return ByteBuffer{0, 0, &empty_byte};
  // No value of the interface comes near 2 GiB (the other side counts sizes in an i32): a
  // larger request is a caller's mistake, answered with an error rather than an attempt.
  if (size > static_cast<uint64_t>(INT32_MAX))
    return fail(fmt::format("cannot allocate a buffer of {} bytes", size));
  void* data = std::calloc(static_cast<size_t>(size), 1);
  if (data == nullptr) return fail(fmt::format("cannot allocate a buffer of {} bytes", size));
  return ByteBuffer{size, size, static_cast<uint8_t*>(data)};
}

void release(ByteBuffer buffer) {
  if (buffer.capacity == 0 || buffer.data == nullptr) return;
  wipe(buffer.data, static_cast<size_t>(buffer.capacity));
  std::free(buffer.data);
}

bool well_formed(const ByteBuffer& b) {
  if (b.capacity == 0 && b.len == 0) return true;
  return b.data != nullptr && b.len <= b.capacity;
}

std::string malformed_text(const ByteBuffer& b) {
  return fmt::format("malformed ByteBuffer (capacity {}, len {}, data {})", b.capacity, b.len,
                     b.data == nullptr ? "null" : "set");
}

Result<ByteBuffer> string_buffer(std::string_view text) {
  TH_TRY(ByteBuffer buffer, allocate(text.size()));
  if (!text.empty()) std::memcpy(buffer.data, text.data(), text.size());
  return buffer;
}

Arguments::Arguments(std::initializer_list<ByteBuffer*> buffers) {
  for (ByteBuffer* b : buffers) {
    if (count_ < std::size(buffers_)) buffers_[count_++] = b;
  }
}

Arguments::~Arguments() {
  for (size_t i = 0; i < count_; ++i) {
    // A malformed buffer is left alone: freeing what we cannot trust could corrupt the heap.
    if (well_formed(*buffers_[i])) release(*buffers_[i]);
    *buffers_[i] = ByteBuffer{};
  }
}

void Arguments::check() const {
  for (size_t i = 0; i < count_; ++i) {
    if (!well_formed(*buffers_[i])) throw CallFailure(malformed_text(*buffers_[i]));
  }
}

std::span<const uint8_t> Arguments::bytes(size_t i) const {
  const ByteBuffer& b = *buffers_[i];
  if (b.len == 0) return {};
  return {b.data, static_cast<size_t>(b.len)};
}

std::string_view Arguments::text(size_t i) const {
  auto b = bytes(i);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string Arguments::conversion_text(std::string_view name, std::string_view reason) {
  return fmt::format("Failed to convert arg '{}':\n{}", name, reason);
}

void set_failure(CallStatus* status, int8_t code, ByteBuffer buffer) {
  if (status == nullptr) {
    release(buffer);
    return;
  }
  status->code = code;
  status->error_buf = buffer;
}

void set_unexpected(CallStatus* status, std::string_view text) noexcept {
  auto buffer = string_buffer(text);
  // Without memory for the text the status still says that the call failed.
  set_failure(status, CALL_UNEXPECTED_ERROR, buffer ? *buffer : ByteBuffer{});
}

}  // namespace tarnhollow::catalog::ffi
