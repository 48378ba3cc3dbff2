// The little of X.509 that CredSSP needs: the subjectPublicKey of a DER certificate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::x509 {

struct PublicKey {
  uint8_t unused_bits = 0;
  std::vector<uint8_t> bytes;  // the BIT STRING's bytes (for RSA, the DER RSAPublicKey)
};

// Walks Certificate -> tbsCertificate -> subjectPublicKeyInfo -> subjectPublicKey.
Result<PublicKey> subject_public_key(std::span<const uint8_t> certificate);

}  // namespace tarnhollow::rdp::x509
