#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "base/base64.hpp"
#include "core/update/verify.hpp"
#include "core/update/version.hpp"

namespace th = tarnhollow;

namespace {

std::string fixture(const char* name) {
  return std::string(TARNHOLLOW_SOURCE_DIR) + "/core/tests/fixtures/" + name;
}

// Signs with the private half of the build's test key, or of a fresh key.
std::string sign(const std::string& body, bool other_key = false) {
  EVP_PKEY* key = nullptr;
  if (other_key) {
    key = EVP_EC_gen("prime256v1");
  } else {
    FILE* f = std::fopen(fixture("update-test-key.pem").c_str(), "r");
    key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<uint8_t*>(sig.data()), &len,
                 reinterpret_cast<const uint8_t*>(body.data()), body.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return th::base64::encode(sig);
}

std::string sha256_hex(const std::string& body, bool upper = false) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(body.data()), body.size(), d);
  std::string out;
  char buf[3];
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", b);
    out += buf;
  }
  return out;
}

}  // namespace

TEST(UpdateVerify, AcceptsMatchingDigestAndSignature) {
  std::string body = "package bytes";
  std::string key(th::update::verification_key());
  EXPECT_TRUE(th::update::check_package(body, sha256_hex(body), sign(body), key));
  EXPECT_TRUE(
      th::update::check_package(body, " " + sha256_hex(body, true) + "\n", sign(body), key));
}

TEST(UpdateVerify, RefusesEachFaultWithItsText) {
  std::string body = "package bytes";
  std::string hex = sha256_hex(body);
  std::string sig = sign(body);
  std::string key(th::update::verification_key());
  std::string unpadded = sig;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  if (unpadded == sig) unpadded += "A";  // no padding to strip: make it invalid another way
  struct Case {
    std::string sha, sig, key, message;
  };
  const Case cases[] = {
      {hex.substr(0, 63), sig, key, "sha256 anunciado em formato inválido"},
      {hex.substr(0, 60) + "é", sig, key, "sha256 anunciado em formato inválido"},
      {hex.substr(0, 62), sig, key, "sha256 não corresponde ao anunciado"},
      {"", sig, key, "sha256 não corresponde ao anunciado"},
      {sha256_hex("other"), sig, key, "sha256 não corresponde ao anunciado"},
      {hex, unpadded, key, "assinatura em base64 inválida"},
      {hex, sig, "not base64!", "chave pública em base64 inválida"},
      {hex, sig, th::base64::encode(std::string(70, 'x')), "chave pública em formato inesperado"},
      {hex, sign(body, true), key, "assinatura inválida"},
      {hex, th::base64::encode("garbage"), key, "assinatura inválida"},
  };
  for (const auto& c : cases) {
    auto r = th::update::check_package(body, c.sha, c.sig, c.key);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(UpdateVersion, IsOlderCases) {
  struct Case {
    const char *a, *b;
    bool older;
  };
  const Case cases[] = {
      {"0.7.2", "0.7.10", true},   {"v0.7.2", "0.7.3", true},       {"V0.7.2", "0.7.3", false},
      {"0.7.2", "0.7", false},     {"0.7.2-beta.1", "0.7.2", true}, {"0.7.2", "0.7.2+1", true},
      {"0.7.2", "0.7.2", false},   {" 0.7.2 ", "0.7.3", true},      {"vv0.7.2", "0.7.3", false},
      {"v 0.7.2", "0.7.3", false}, {"0.7.3", "0.7.2", false},       {"0.7.2+01", "0.7.2+1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(th::update::is_older(c.a, c.b), c.older) << c.a << " " << c.b;
}
