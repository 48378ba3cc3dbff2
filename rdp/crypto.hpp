// Hashes and ciphers of the NTLM and CredSSP exchange. MD4 and RC4 are written here: OpenSSL 3
// only offers them through its legacy provider. SHA-256 and random bytes are base/crypto's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnhollow::rdp::crypto {

using Digest16 = std::array<uint8_t, 16>;

Digest16 md4(std::span<const uint8_t> data);
Digest16 md5(std::span<const uint8_t> data);
Digest16 hmac_md5(std::span<const uint8_t> key, std::span<const uint8_t> data);

// The RC4 stream cipher; one object is one key stream.
class Rc4 {
 public:
  Rc4() = default;
  explicit Rc4(std::span<const uint8_t> key);
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  Rc4(Rc4&& o) noexcept;
  Rc4& operator=(Rc4&& o) noexcept;
  ~Rc4();
  void apply(std::span<const uint8_t> in, std::span<uint8_t> out);
  void apply(std::span<uint8_t> data) { apply(data, data); }
  std::vector<uint8_t> process(std::span<const uint8_t> in);

 private:
  void clear();
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

// One-shot RC4 with a fresh key.
std::vector<uint8_t> rc4(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace tarnhollow::rdp::crypto
