// Checks of a downloaded update package against its announced digest and signature.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace tarnhollow::update {

// The verification key of this build: standard Base64 of a P-256 SubjectPublicKeyInfo, or
// empty when the build was made without one (then updates are off).
std::string_view verification_key();

// The one line that says why nothing is downloaded or installed without a key.
inline constexpr std::string_view kUpdatesOff =
    "atualizações desligadas: esta compilação não tem chave de verificação";

// Checks `body` against the announced SHA-256 text and the Base64 DER ECDSA signature, with
// `key_text` (standard Base64 whose last 65 bytes are the uncompressed point). The failure is
// the bare reason ("sha256 não corresponde ao anunciado", ...), without the refusal context.
Status check_package(std::string_view body, std::string_view sha256_text,
                     std::string_view signature_text, std::string_view key_text);

// The signature part of `check_package` alone.
Status check_signature(std::string_view body, std::string_view signature_text,
                       std::string_view key_text);

}  // namespace tarnhollow::update
