// Signing with the private half of the test update key, for the update tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "core/update/package.hpp"

namespace tarnhollow::testing {

// The public half of the test key, whose private half is in the fixtures: anyone has it, so
// only the tests trust it, by passing it explicitly.
inline constexpr std::string_view kTestKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEA2sz0ex1KZcy0t+YzfVkwuQBeAUnh6cMmyzHl1BrsPypMpPIVqZHG4Ub"
    "QzUCXVujtPyHXU9orlaQf2BYt6YnjQ==";

inline std::string fixture(const char* name) {
  return std::string(TARNHOLLOW_SOURCE_DIR) + "/core/tests/fixtures/" + name;
}

// Signs with the private half of the test key, or of a fresh key.
inline std::string sign(const std::string& body, bool other_key = false) {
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
  return base64::encode(sig);
}

// A package of this platform's format: the signed header naming `version` and `platform`,
// then `archive`.
inline std::string package(std::string_view version, std::string_view archive = "archive",
                           std::string_view platform = "linux-x64") {
  return update::make_package(platform, version, archive);
}

inline std::string sha256_hex(const std::string& body, bool upper = false) {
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

}  // namespace tarnhollow::testing
