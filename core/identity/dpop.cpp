/*
 * Makes the signing key, random texts and the signed proofs. dpop_proof writes a header holding
 * the public key and claims holding the target, the time and a random id, then encodes both and
 * joins them with a dot. The signature over that text becomes the third part. The key document it
 * reads is the kind that new_dpop_key produces.
 */
#include "core/identity/dpop.hpp"

#include <chrono>
#include <string>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"

namespace tarnhollow::identity {
namespace {

namespace p256 = crypto::p256;

std::string b64url(std::span<const uint8_t> bytes) {
  return base64::encode_url(bytes);
}

}  // namespace

Result<SecretBytes> new_dpop_key() {
  auto doc = p256::generate_pkcs8();
  if (!doc) return fail("falha ao gerar a chave DPoP");
  return std::move(*doc);
}

Result<SecretString> random_b64url(size_t n) {
  SecretBytes bytes(n);
  if (!crypto::random_bytes(bytes.span())) return fail("sem aleatoriedade");
  return SecretString::adopt(base64::encode_url(bytes.span()));
}

Result<SecretString> dpop_proof(std::span<const uint8_t> key_document, std::string_view url,
                                std::optional<std::string_view> nonce) {
  auto key = p256::PrivateKey::from_pkcs8(key_document);
  if (!key) return fail("chave DPoP inválida");
  const auto& point = key->public_point();

  std::string header = R"({"typ":"dpop+jwt","alg":"ES256","jwk":{"kty":"EC","crv":"P-256","x":")";
  // Byte 0 of the point is skipped: x is bytes 1 to 32 and y is bytes 33 to 64.
  header += b64url(std::span(point).subspan(1, 32));
  header += R"(","y":")";
  header += b64url(std::span(point).subspan(33, 32));
  header += R"("}})";

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("o relógio do sistema está antes de 1970");
  auto iat = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A fresh id for each proof: 16 random bytes, 22 characters once encoded.
  TH_TRY(SecretString jti, random_b64url(16));

  std::string claims = R"({"htm":"POST","htu":)";
  // write_string adds the quotes itself, so the literal before it ends at the colon.
  json::write_string(claims, url);
  claims += R"(,"iat":)";
  claims += std::to_string(iat);
  claims += R"(,"jti":)";
  json::write_string(claims, jti.view());
  if (nonce) {
    claims += R"(,"nonce":)";
    json::write_string(claims, *nonce);
  }
  claims += '}';

  SecretString proof = SecretString::adopt(base64::encode_url(header));
  proof.push_back('.');
  proof.append(base64::encode_url(claims));
  // Signs the encoded header, dot and claims exactly as they stand, so the second dot may be added
  // only afterwards.
  auto signature = key->sign(proof.view());
  if (!signature) return fail("falha ao assinar a prova DPoP");
  proof.push_back('.');
  proof.append(b64url(*signature));
  return proof;
}

}  // namespace tarnhollow::identity
