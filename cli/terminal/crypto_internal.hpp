// AES-256-GCM steps shared by the key code and the frame codec. Private to the terminal module.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "cli/terminal/protocol.hpp"

namespace tarnhollow::terminal::detail {

// Seals `plain` into `out` (ciphertext, then the 16-byte tag); `out` holds plain.size() + 16.
bool gcm_seal(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], uint8_t aad,
              std::span<const uint8_t> plain, uint8_t* out);
// Opens ciphertext-and-tag into `out` (sealed.size() - 16 bytes); false when it does not
// authenticate.
bool gcm_open(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], uint8_t aad,
              std::span<const uint8_t> sealed, uint8_t* out);

EVP_CIPHER_CTX* sealing_context(const FrameKeys::Ciphers& c, bool client_to_agent);
EVP_CIPHER_CTX* opening_context(const FrameKeys::Ciphers& c, bool client_to_agent);

}  // namespace tarnhollow::terminal::detail
