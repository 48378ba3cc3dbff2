// Values of the interface to and from the library's buffers. The byte format is the catalog
// library's own schema; these only move the bytes in and out of its allocator.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/bindings/ffi_types.hpp"
#include "catalog-ffi/wire/interface.hpp"

namespace tarnhollow::app::bindings {

// Lowering allocates a library buffer that the call then owns.
FfiByteBuffer lower_action(const catalog::Action& action);
FfiByteBuffer lower_language(catalog::Language language);
FfiByteBuffer lower_optional_string(const std::optional<std::string>& value);
FfiByteBuffer lower_string_map(const std::map<std::string, std::string>& params);

// Lifting reads the whole buffer and frees it in every case; bytes left over are an
// InternalException, too few a StreamUnderflowException.
std::optional<std::string> lift_optional_string(FfiByteBuffer buffer);
catalog::Snapshot lift_snapshot(FfiByteBuffer buffer);
catalog::ShellEvent lift_shell_event(FfiByteBuffer buffer);

}  // namespace tarnhollow::app::bindings
