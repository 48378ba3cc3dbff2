/*
 * Runs check_package once with a matching digest, signature and key, then with one fault at a
 * time, comparing the error text word for word. A second table fixes how is_older orders version
 * texts, including some it does not accept.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "core/tests/update_signing.hpp"
#include "core/update/verify.hpp"
#include "core/update/version.hpp"

namespace th = tarnhollow;
using th::testing::sha256_hex;
using th::testing::sign;

TEST(UpdateVerify, AcceptsMatchingDigestAndSignature) {
  std::string body = "package bytes";
  std::string key(th::testing::kTestKey);
  EXPECT_TRUE(th::update::check_package(body, sha256_hex(body), sign(body), key));
  EXPECT_TRUE(
      th::update::check_package(body, " " + sha256_hex(body, true) + "\n", sign(body), key));
}

TEST(UpdateVerify, RefusesEachFaultWithItsText) {
  std::string body = "package bytes";
  std::string hex = sha256_hex(body);
  std::string sig = sign(body);
  std::string key(th::testing::kTestKey);
  std::string unpadded = sig;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  if (unpadded == sig) unpadded += "A";  // no padding to strip: make it invalid another way
  struct Case {
    std::string sha, sig, key, message;
  };
  // An odd count of hex digits (63) or a non-hex character is a format error, while 62 digits or
  // none pass as hex and fail only in the comparison.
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
  // The fatal assertion comes first because error() is read on the next line.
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
  // Parts compare as numbers, so 2 is older than 10. "V0.7.2" and "vv0.7.2" would be older than
  // 0.7.3 if they were read; false shows that a text which is not accepted never counts as older.
  // Build metadata takes part: 0.7.2 is older than 0.7.2+1.
  const Case cases[] = {
      {"0.7.2", "0.7.10", true},   {"v0.7.2", "0.7.3", true},       {"V0.7.2", "0.7.3", false},
      {"0.7.2", "0.7", false},     {"0.7.2-beta.1", "0.7.2", true}, {"0.7.2", "0.7.2+1", true},
      {"0.7.2", "0.7.2", false},   {" 0.7.2 ", "0.7.3", true},      {"vv0.7.2", "0.7.3", false},
      {"v 0.7.2", "0.7.3", false}, {"0.7.3", "0.7.2", false},       {"0.7.2+01", "0.7.2+1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(th::update::is_older(c.a, c.b), c.older) << c.a << " " << c.b;
}
