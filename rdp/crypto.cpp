/*
 * Computes MD4 and RC4 directly and takes MD5 and HMAC-MD5 from OpenSSL. md4 runs whole 64-byte
 * blocks and then a padded tail through one block function; the OpenSSL wrappers abort the process
 * on failure, as their return type has no room for an error. Rc4 keeps its state between calls, so
 * both ends must process the same bytes in the same order to stay in step. MD4's block buffers and
 * the cipher state are wiped.
 */
#include "rdp/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

#include "base/secret.hpp"

namespace tarnhollow::rdp::crypto {

namespace {

// n must be within 1..31: 0 would shift right by 32, which is undefined for a 32-bit value.
uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

void md4_block(uint32_t h[4], const uint8_t* p) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
           uint32_t(p[i * 4 + 3]) << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto hh = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  static constexpr int r1[4] = {3, 7, 11, 19};
  // Each step renames the four words, so one formula serves them all. 16 steps are a multiple of
  // four, so every word is back in its own role when the next round starts.
  for (int i = 0; i < 16; ++i) {
    uint32_t t = rotl(a + f(b, c, d) + x[i], r1[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  static constexpr int r2[4] = {3, 5, 9, 13};
  static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (int i = 0; i < 16; ++i) {
    uint32_t t = rotl(a + g(b, c, d) + x[o2[i]] + 0x5A827999u, r2[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  static constexpr int r3[4] = {3, 9, 11, 15};
  static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    uint32_t t = rotl(a + hh(b, c, d) + x[o3[i]] + 0x6ED9EBA1u, r3[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  wipe(x, sizeof x);
}

}  // namespace

Digest16 md4(std::span<const uint8_t> data) {
  uint32_t h[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  size_t full = data.size() / 64;
  for (size_t i = 0; i < full; ++i) md4_block(h, data.data() + i * 64);
  uint8_t tail[128] = {};
  size_t rest = data.size() - full * 64;
  if (rest) std::memcpy(tail, data.data() + full * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and the 8-byte bit count must both fit: 55 leftover bytes fill one block
  // exactly (55 + 1 + 8 = 64), while 56 need a second one.
  size_t tail_len = rest < 56 ? 64 : 128;
  uint64_t bits = uint64_t(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = uint8_t(bits >> (8 * i));
  md4_block(h, tail);
  if (tail_len == 128) md4_block(h, tail + 64);
  wipe(tail, sizeof tail);
  Digest16 out;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = uint8_t(h[i] >> (8 * k));
  return out;
}

Digest16 md5(std::span<const uint8_t> data) {
  Digest16 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1) std::abort();
  return out;
}

Digest16 hmac_md5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Digest16 out{};
  unsigned int len = 0;
  // An empty span may hold a null pointer, so a real address with length 0 is passed instead.
  static const uint8_t empty = 0;
  if (!HMAC(EVP_md5(), key.empty() ? &empty : key.data(), int(key.size()),
            data.empty() ? &empty : data.data(), data.size(), out.data(), &len))
    std::abort();
  return out;
}

Rc4::Rc4(std::span<const uint8_t> key) {
  for (int i = 0; i < 256; ++i) s_[i] = uint8_t(i);
  if (key.empty()) return;
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = uint8_t(j + s_[i] + key[i % key.size()]);
    std::swap(s_[i], s_[j]);
  }
}

Rc4::Rc4(Rc4&& o) noexcept : s_(o.s_), i_(o.i_), j_(o.j_) {
  o.clear();
}

Rc4& Rc4::operator=(Rc4&& o) noexcept {
  // Without this test a self-move would wipe the live state.
  if (this != &o) {
    s_ = o.s_, i_ = o.i_, j_ = o.j_;
    o.clear();
  }
  return *this;
}

Rc4::~Rc4() {
  clear();
}

// The permutation and both indexes together are the key stream's state: all of it is wiped.
void Rc4::clear() {
  wipe(s_.data(), s_.size());
  wipe(&i_, sizeof i_);
  wipe(&j_, sizeof j_);
}

void Rc4::apply(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // Stops at the shorter span. Each input byte is read before its slot is written, so `in` and
  // `out` may be the same memory.
  for (size_t k = 0; k < in.size() && k < out.size(); ++k) {
    i_ = uint8_t(i_ + 1);
    j_ = uint8_t(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    out[k] = in[k] ^ s_[uint8_t(s_[i_] + s_[j_])];
  }
}

std::vector<uint8_t> Rc4::process(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.size());
  apply(in, out);
  return out;
}

std::vector<uint8_t> rc4(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Rc4 r(key);
  return r.process(data);
}

}  // namespace tarnhollow::rdp::crypto
