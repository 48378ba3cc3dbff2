/*
 * Decides whether package bytes are the announced ones and were signed for the given key. A
 * download passes the digest comparison and then the signature check; applying a stored package
 * repeats only the signature check. Errors carry just the reason, because the caller logs them and
 * adds the refusal context.
 */
#include "core/update/verify.hpp"

#include <algorithm>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

#ifndef TARNHOLLOW_UPDATE_KEY
#error "TARNHOLLOW_UPDATE_KEY must be set by the build"
#endif

namespace tarnhollow::update {
namespace {

std::string_view trim(std::string_view s) {
  return text::trim_space(s);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view verification_key() {
  return TARNHOLLOW_UPDATE_KEY;
}

Status check_package(std::string_view body, std::string_view sha256_text,
                     std::string_view signature_text, std::string_view key_text) {
  std::string_view hex = trim(sha256_text);
  std::vector<uint8_t> digest;
  bool ascii = true;
  for (char c : hex) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii || hex.size() % 2 != 0) return fail("sha256 anunciado em formato inválido");
  // Two digits make one byte: "a3" gives 10 << 4 | 3 = 163. The even length checked above keeps `i
  // + 1` in range.
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("sha256 anunciado em formato inválido");
    digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  const auto computed = crypto::sha256(body);
  // This form of `equal` also compares lengths, so a truncated or empty digest fails instead of
  // matching as a prefix.
  if (!std::equal(digest.begin(), digest.end(), computed.begin(), computed.end()))
    return fail("sha256 não corresponde ao anunciado");
  return check_signature(body, signature_text, key_text);
}

Status check_signature(std::string_view body, std::string_view signature_text,
                       std::string_view key_text) {
  auto signature = base64::decode(trim(signature_text));
  if (!signature) return fail("assinatura em base64 inválida");
  auto key = base64::decode(trim(key_text));
  if (!key) return fail("chave pública em base64 inválida");
  // The size test comes first because `size() - 65` would wrap around on a shorter key. The 0x04
  // byte marks an uncompressed point: 1 + 32 + 32 bytes.
  if (key->size() < 65 || (*key)[key->size() - 65] != 0x04)
    return fail("chave pública em formato inesperado");
  // The key is the uncompressed point, or a document that ends with it (SubjectPublicKeyInfo).
  const auto point = std::span(*key).last(crypto::p256::kPointSize);
  auto verified = crypto::p256::verify_der(
      point, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), *signature);
  // An outer failure is reported as an unusable key, an inner false as a signature that does not
  // match.
  if (!verified) return fail("chave pública em formato inesperado");
  if (!*verified) return fail("assinatura inválida");
  return {};
}

}  // namespace tarnhollow::update
