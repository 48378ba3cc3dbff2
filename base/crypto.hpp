// Cryptographic building blocks over OpenSSL 3: SHA-256, secure random bytes, and ECDSA on
// P-256 with SHA-256 (key pairs kept as PKCS#8 documents, signatures in the fixed 64-byte form
// r || s, verification of DER signatures).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Fills `out` from the cryptographically secure generator.
Status random_bytes(std::span<uint8_t> out);

namespace p256 {

// PKCS#8 v1 PrivateKeyInfo (id-ecPublicKey, prime256v1) wrapping an ECPrivateKey v1 with the
// 32-byte scalar, no curve parameters and the uncompressed public point: always 138 bytes.
inline constexpr size_t kPkcs8Size = 138;
inline constexpr size_t kPointSize = 65;      // 0x04 || X || Y
inline constexpr size_t kSignatureSize = 64;  // r || s, each 32 bytes big-endian

using Point = std::array<uint8_t, kPointSize>;
using Signature = std::array<uint8_t, kSignatureSize>;

// A fresh key pair as its PKCS#8 document.
Result<SecretBytes> generate_pkcs8();

// A private key rebuilt from its PKCS#8 document. The document must be exactly the form that
// generate_pkcs8 writes, with a scalar in range and a public point that belongs to it.
class PrivateKey {
 public:
  static Result<PrivateKey> from_pkcs8(std::span<const uint8_t> document);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  const Point& public_point() const { return point_; }
  // ECDSA over SHA-256 of `message`, in the fixed-width form.
  Result<Signature> sign(std::span<const uint8_t> message) const;
  Result<Signature> sign(std::string_view message) const;

 private:
  struct Impl;
  PrivateKey(std::unique_ptr<Impl> impl, const Point& point);
  std::unique_ptr<Impl> impl_;
  Point point_{};
};

// Checks a DER-encoded ECDSA signature over SHA-256 of `message` against an uncompressed
// public point. Returns false for a signature that does not match or is not well-formed DER;
// an error only for a point that is not on the curve.
Result<bool> verify_der(std::span<const uint8_t> point, std::span<const uint8_t> message,
                        std::span<const uint8_t> der_signature);
// The same for a signature in the fixed 64-byte form.
Result<bool> verify_fixed(std::span<const uint8_t> point, std::span<const uint8_t> message,
                          std::span<const uint8_t> signature);

}  // namespace p256
}  // namespace tarnhollow::crypto
