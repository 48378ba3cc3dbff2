#include "core/update/verify.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <memory>
#include <vector>

#include "base/base64.hpp"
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

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> p256_from_point(const uint8_t* point, size_t len) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point), len),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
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
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("sha256 anunciado em formato inválido");
    digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  uint8_t computed[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(body.data()), body.size(), computed);
  if (digest.size() != SHA256_DIGEST_LENGTH || !std::equal(digest.begin(), digest.end(), computed))
    return fail("sha256 não corresponde ao anunciado");
  return check_signature(body, signature_text, key_text);
}

Status check_signature(std::string_view body, std::string_view signature_text,
                       std::string_view key_text) {
  auto signature = base64::decode(trim(signature_text));
  if (!signature) return fail("assinatura em base64 inválida");
  auto key = base64::decode(trim(key_text));
  if (!key) return fail("chave pública em base64 inválida");
  if (key->size() < 65 || (*key)[key->size() - 65] != 0x04)
    return fail("chave pública em formato inesperado");
  auto pkey = p256_from_point(key->data() + key->size() - 65, 65);
  if (!pkey) return fail("chave pública em formato inesperado");

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) <= 0)
    return fail("assinatura inválida");
  int ok = EVP_DigestVerify(md.get(), signature->data(), signature->size(),
                            reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (ok != 1) return fail("assinatura inválida");
  return {};
}

}  // namespace tarnhollow::update
