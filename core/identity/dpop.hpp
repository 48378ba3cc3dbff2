// DPoP (RFC 9449): the key pair that the sign-in tokens are bound to, and the proofs made with
// it for requests to the identity provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::identity {

// A new P-256 key pair as its 138-byte PKCS#8 document.
Result<SecretBytes> new_dpop_key();

// A compact JWS (ES256, "dpop+jwt") for one POST to `url`, carrying `nonce` when given.
Result<SecretString> dpop_proof(std::span<const uint8_t> key_document, std::string_view url,
                                std::optional<std::string_view> nonce);

// `n` secure random bytes as base64url without padding.
Result<SecretString> random_b64url(size_t n);

}  // namespace tarnhollow::identity
