/*
 * Moves interface values across the library boundary as encoded bytes. Lowering measures a value,
 * allocates a library buffer and encodes into it; lifting decodes a buffer, frees it and turns a
 * read error into an exception. The exported functions only choose the type for these two
 * templates.
 */
#include "app/bindings/convert.hpp"

#include <cstring>
#include <span>

#include "app/bindings/library.hpp"
#include "catalog-ffi/wire/wire.hpp"

namespace tarnhollow::app::bindings {

namespace {

namespace wire = catalog::wire;

// An error that carries no ReadFailure kind gives a null pointer here and ends as
// InternalException, like the kinds not listed.
[[noreturn]] void throw_read_failure(const Error& e) {
  const auto* kind = e.kind<wire::ReadFailure>();
  if (kind && *kind == wire::ReadFailure::Underflow) throw StreamUnderflowException(e.message());
  if (kind && *kind == wire::ReadFailure::Overflow) throw OverflowException(e.message());
  throw InternalException(e.message());
}

// LowerIntoBuffer: a library buffer of the value's exact size, written whole.
template <class T>
FfiByteBuffer lower(const T& value) {
  auto size = wire::encoded_size(value);
  if (!size) throw InternalException(size.error().message());
  FfiByteBuffer b = alloc_buffer(static_cast<int64_t>(*size));
  // A value that encodes to zero bytes may come with a null data pointer, so nothing is written
  // then.
  if (*size > 0) wire::encode_into(value, b.data);
  b.len = *size;
  return b;
}

// LiftFromBuffer: the whole buffer read as one value; the buffer is freed in every case.
template <class T>
T lift(FfiByteBuffer buffer) {
  // Guarded before decoding, so the throw below also frees the buffer.
  BufferGuard guard(buffer);
  std::span<const uint8_t> bytes;
  // Null data is read as an empty span, whatever len says.
  if (buffer.data != nullptr) bytes = {buffer.data, static_cast<size_t>(buffer.len)};
  auto value = wire::read_lenient<T>(bytes);
  if (!value) throw_read_failure(value.error());
  return std::move(*value);
}

}  // namespace

FfiByteBuffer lower_action(const catalog::Action& action) {
  return lower(action);
}
FfiByteBuffer lower_language(catalog::Language language) {
  return lower(language);
}
FfiByteBuffer lower_optional_string(const std::optional<std::string>& value) {
  return lower(value);
}
FfiByteBuffer lower_string_map(const std::map<std::string, std::string>& params) {
  return lower(params);
}

std::optional<std::string> lift_optional_string(FfiByteBuffer buffer) {
  return lift<wire::OptionalString>(buffer);
}
catalog::Snapshot lift_snapshot(FfiByteBuffer buffer) {
  return lift<catalog::Snapshot>(buffer);
}
catalog::ShellEvent lift_shell_event(FfiByteBuffer buffer) {
  return lift<catalog::ShellEvent>(buffer);
}

}  // namespace tarnhollow::app::bindings
