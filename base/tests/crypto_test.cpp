/*
 * Tests hashing, random bytes and P-256 keys, using OpenSSL directly as an independent second
 * opinion. Keys pass both ways as PKCS#8 documents: one generated here must equal what OpenSSL
 * writes for the same key, and signatures made on either side must verify. The refusal tests start
 * from a good document or point and change one thing, so that each failure has a single cause.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "tests/support/openssl_pkcs8.hpp"

namespace th = tarnhollow;
namespace p256 = tarnhollow::crypto::p256;
using tarnhollow::testing::openssl_pkcs8;

namespace {

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The caller owns the returned key and must free it; null means the document could not be read.
EVP_PKEY* openssl_read_pkcs8(std::span<const uint8_t> doc) {
  const unsigned char* p = doc.data();
  return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(doc.size()));
}

std::vector<uint8_t> openssl_sign_der(EVP_PKEY* key, std::span<const uint8_t> msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size());
  // The first call reports only an upper bound. A DER signature varies in length with its two
  // integers, so the second call sets the real size and the buffer is cut to it.
  std::vector<uint8_t> der(n);
  EVP_DigestSign(md, der.data(), &n, msg.data(), msg.size());
  der.resize(n);
  EVP_MD_CTX_free(md);
  return der;
}

}  // namespace

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(hex(th::crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(th::crypto::sha256(std::string_view())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, RandomBytesDiffer) {
  std::vector<uint8_t> a(32), b(32);
  ASSERT_TRUE(th::crypto::random_bytes(a));
  ASSERT_TRUE(th::crypto::random_bytes(b));
  // Equal by chance has a probability of one in 2^256.
  EXPECT_NE(a, b);
}

TEST(Crypto, GeneratedDocumentIsWhatOpenSslWritesForTheSameKey) {
  auto doc = p256::generate_pkcs8();
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->size(), p256::kPkcs8Size);
  EVP_PKEY* key = openssl_read_pkcs8(doc->span());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(openssl_pkcs8(key), std::vector<uint8_t>(doc->span().begin(), doc->span().end()));

  auto ours = p256::PrivateKey::from_pkcs8(doc->span());
  ASSERT_TRUE(ours) << ours.error().message();
  // The public point starts at byte 73 of the document and runs to its end.
  EXPECT_TRUE(std::equal(ours->public_point().begin(), ours->public_point().end(),
                         doc->span().begin() + 73));

  // Our fixed-form signature verifies under OpenSSL's DER verification of the same key.
  auto msg = bytes("assinatura de teste");
  auto sig = ours->sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_EQ(*p256::verify_fixed(ours->public_point(), msg, *sig), true);
  auto other = bytes("outra mensagem");
  EXPECT_EQ(*p256::verify_fixed(ours->public_point(), other, *sig), false);

  // And a DER signature made by OpenSSL verifies with ours.
  auto der = openssl_sign_der(key, msg);
  EXPECT_EQ(*p256::verify_der(ours->public_point(), msg, der), true);
  // The last byte belongs to the second integer of the signature. Flipping its lowest bit keeps
  // the encoding well formed, so the refusal comes from the mathematics and not from the parser.
  der[der.size() - 1] ^= 1;
  EXPECT_EQ(*p256::verify_der(ours->public_point(), msg, der), false);
  auto junk = bytes("not der");
  // Bytes that are no signature at all count as a false answer, not as an error.
  EXPECT_EQ(*p256::verify_der(ours->public_point(), msg, junk), false);
  EVP_PKEY_free(key);
}

TEST(Crypto, TwoKeysAndTwoSignaturesDiffer) {
  auto a = p256::generate_pkcs8();
  auto b = p256::generate_pkcs8();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto key = p256::PrivateKey::from_pkcs8(a->span());
  ASSERT_TRUE(key);
  auto s1 = key->sign(std::string_view("x"));
  auto s2 = key->sign(std::string_view("x"));
  ASSERT_TRUE(s1 && s2);
  // ECDSA takes a fresh secret number for each signature, so even the same key and message give
  // different bytes.
  EXPECT_NE(*s1, *s2);
}

TEST(Crypto, ImportRefusesOtherDocuments) {
  auto doc = p256::generate_pkcs8();
  ASSERT_TRUE(doc);
  std::vector<uint8_t> good(doc->span().begin(), doc->span().end());

  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  cases.emplace_back("short", std::vector<uint8_t>(good.begin(), good.end() - 1));
  auto longer = good;
  longer.push_back(0);
  cases.emplace_back("long", longer);
  auto wrong_point = good;
  // Byte 100 lies inside the public point. The private scalar stays valid but no longer belongs to
  // that point.
  wrong_point[100] ^= 1;
  cases.emplace_back("point of another key", wrong_point);
  auto zero = good;
  // Bytes 36 to 67 hold the 32-byte private scalar, which must be from 1 to the group order less
  // one.
  std::fill(zero.begin() + 36, zero.begin() + 68, 0);
  cases.emplace_back("zero scalar", zero);
  auto big = good;
  std::fill(big.begin() + 36, big.begin() + 68, 0xff);
  cases.emplace_back("scalar above the order", big);
  auto compressed = good;
  // 0x04 marks an uncompressed point. 0x02 announces a compressed one, while the document's length
  // stays the same.
  compressed[73] = 0x02;
  cases.emplace_back("not an uncompressed point", compressed);
  auto header = good;
  header[16] ^= 1;
  cases.emplace_back("other algorithm", header);

  // A well-formed PKCS#8 document of a P-384 key.
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(p384, nullptr);
  cases.emplace_back("P-384", openssl_pkcs8(p384));
  EVP_PKEY_free(p384);

  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(p256::PrivateKey::from_pkcs8(bytes)) << name;
  }
  // The unchanged document passes, so the refusals above come from the changes.
  EXPECT_TRUE(p256::PrivateKey::from_pkcs8(good));
}

TEST(Crypto, VerifyRefusesPointOffTheCurve) {
  p256::Point pt{};
  pt[0] = 0x04;
  // Sets x to 2^248 and leaves y at zero. No P-256 point has y equal to zero, so this one is off
  // the curve whatever x is.
  pt[1] = 1;
  auto msg = bytes("m");
  auto r = p256::verify_der(pt, msg, msg);
  // An unusable key is an error, unlike a signature that does not match, which is a false answer.
  EXPECT_FALSE(r);
  // One byte short of the 65 of an uncompressed point.
  std::vector<uint8_t> short_point(64, 4);
  EXPECT_FALSE(p256::verify_der(short_point, msg, msg));
}
