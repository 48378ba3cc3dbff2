// The byte form of the catalog interface's values, for both sides of the C interface: the
// library (strict reading: exactly the declared form or a failure) and the desktop application
// (lenient reading). Writing is the same for both. Needs no part of the library itself.
//
// The top-level types, those a buffer holds alone, are listed once in TH_WIRE_TOP_LEVEL_TYPES.
// A string that travels alone in a buffer is its bytes without a length prefix (see
// whole_string_lenient).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "catalog-ffi/wire/interface.hpp"

namespace tarnhollow::catalog::wire {

using StringMap = std::map<std::string, std::string>;
using OptionalString = std::optional<std::string>;

// The kind of a read failure, for callers that report them differently.
enum class ReadFailure {
  Underflow,  // the buffer ended inside a value
  Overflow,   // a negative length or count
  Internal,   // any other malformed value, or bytes left over
};

// The exact number of bytes of `value`; fails when a length or count does not fit in an i32.
template <class T>
Result<size_t> encoded_size(const T& value);
// Writes `value` at `out`, which must have room for encoded_size(value) bytes.
template <class T>
void encode_into(const T& value, uint8_t* out);
// Reads one whole value; every byte must be used.
template <class T>
Result<T> read_strict(std::span<const uint8_t> bytes);
template <class T>
Result<T> read_lenient(std::span<const uint8_t> bytes);

// A string alone in a buffer, ill-formed UTF-8 replaced with U+FFFD.
std::string whole_string_lenient(std::span<const uint8_t> bytes);

// The types a buffer holds alone: X(T) for each. The templates above are made for these, once,
// in wire.cpp; any other type is only ever a part of one of them.
#define TH_WIRE_TOP_LEVEL_TYPES(X) \
  X(Action)                        \
  X(Snapshot)                      \
  X(ShellEvent)                    \
  X(Status)                        \
  X(CredentialsStatus)             \
  X(Language)                      \
  X(Theme)                         \
  X(View)                          \
  X(KeyDialogMode)                 \
  X(InstallError)                  \
  X(OptionalString)                \
  X(StringMap)

#define TH_WIRE_EXTERN(T)                                             \
  extern template Result<size_t> encoded_size<T>(const T&);           \
  extern template void encode_into<T>(const T&, uint8_t*);            \
  extern template Result<T> read_strict<T>(std::span<const uint8_t>); \
  extern template Result<T> read_lenient<T>(std::span<const uint8_t>);
TH_WIRE_TOP_LEVEL_TYPES(TH_WIRE_EXTERN)
#undef TH_WIRE_EXTERN

}  // namespace tarnhollow::catalog::wire
