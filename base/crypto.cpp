/*
 * Wraps OpenSSL for SHA-256, random bytes and P-256 signatures. A key pair is stored as a
 * fixed-layout document: generate_pkcs8 writes it, and from_pkcs8 checks it against the same
 * constants and rebuilds the key that sign uses. OpenSSL produces and checks signatures as DER, so
 * sign unpacks DER into r || s, and verify_fixed packs r || s into DER to share verify_with with
 * verify_der. Owning pointers release the OpenSSL objects on early returns.
 */
#include "base/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tarnhollow::crypto {
namespace {

// The fixed parts of the PKCS#8 document around the scalar and the public point.
constexpr uint8_t kPkcs8Head[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06,
                                  0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                  0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,
                                  0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr uint8_t kPkcs8Mid[] = {0xa1, 0x44, 0x03, 0x42, 0x00};
// The offsets follow from the array sizes: the scalar starts at 36, the point at 36 + 32 + 5 = 73,
// and 73 + 65 gives the 138 bytes asserted below.
constexpr size_t kScalarAt = sizeof kPkcs8Head;
constexpr size_t kPointAt = kScalarAt + 32 + sizeof kPkcs8Mid;
static_assert(kPointAt + p256::kPointSize == p256::kPkcs8Size);

// The text of the oldest queued OpenSSL error, and an empty queue afterwards.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  // With nothing queued the result is just `what`. ERR_error_string_n cuts long texts to the
  // buffer and terminates them.
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Overwrites the number before freeing it, because these hold private scalars.
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;

// Builds an EC key of P-256 from its public point and, when given, its private scalar.
Result<Pkey> make_pkey(std::span<const uint8_t> point, const BIGNUM* scalar) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()) ||
      (scalar != nullptr && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)))
    return fail(openssl_error("falha ao montar a chave P-256"));
  // The builder keeps only pointers to what was pushed. The values are copied here, so `point` and
  // `scalar` must live at least until this call.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // These calls report failure as zero or as a negative number, hence the comparisons with <= 0.
  // The selection has to match the parameters: a key pair only when a scalar was pushed.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) <= 0)
    return fail(openssl_error("chave P-256 inválida"));
  return Pkey(raw);
}

// The uncompressed point of scalar * G, or nothing when the scalar is outside [1, n-1].
std::optional<p256::Point> public_point_of(const BIGNUM* scalar) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, BnCtxFree> bnctx(BN_CTX_new());
  if (!group || !bnctx) return std::nullopt;
  // Zero would give the point at infinity, which has no 65-byte form, and n + 1 would give the
  // same point as 1. Refusing both leaves one valid scalar for each public point.
  if (BN_is_zero(scalar) || BN_is_negative(scalar) ||
      BN_cmp(scalar, EC_GROUP_get0_order(group.get())) >= 0)
    return std::nullopt;
  std::unique_ptr<EC_POINT, PointFree> pt(EC_POINT_new(group.get()));
  if (!pt || !EC_POINT_mul(group.get(), pt.get(), scalar, nullptr, nullptr, bnctx.get()))
    return std::nullopt;
  p256::Point out{};
  // The uncompressed form takes exactly 65 bytes; any other length is treated as a failure.
  if (EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), bnctx.get()) != out.size())
    return std::nullopt;
  return out;
}

Result<bool> verify_with(EVP_PKEY* key, std::span<const uint8_t> message,
                         std::span<const uint8_t> der) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) <= 0)
    return fail(openssl_error("falha ao verificar a assinatura"));
  // Only 1 means a match. Zero is a mismatch and a negative value covers malformed DER, and both
  // become false. The queue is cleared so that a refused signature leaves no error to be blamed on
  // a later call.
  int rc = EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size());
  ERR_clear_error();
  return rc == 1;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // EVP_Digest cannot fail for SHA-256 short of memory exhaustion; then the digest is zero
  // and no comparison with it will pass.
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Status random_bytes(std::span<uint8_t> out) {
  // An empty request succeeds without calling the generator.
  if (out.empty()) return {};
  // The length is passed as an int, so a caller must ask for no more than 2147483647 bytes at
  // once.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return fail(openssl_error("falha do gerador aleatório"));
  return {};
}

namespace p256 {

// Keeps OpenSSL types out of the header. The destructor and the moves are therefore defined below,
// where Impl is complete and unique_ptr can delete it.
struct PrivateKey::Impl {
  Pkey pkey;
};

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl, const Point& point)
    : impl_(std::move(impl)), point_(point) {}
// A moved-from key has no Impl left and must not be asked to sign; it can still be assigned to or
// destroyed.
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

Result<SecretBytes> generate_pkcs8() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(openssl_error("falha ao gerar o par de chaves P-256"));
  // Starting from null makes OpenSSL allocate the number. The caller owns it, and `scalar` takes
  // it over at once so that it is wiped on every later return.
  BIGNUM* raw_scalar = nullptr;
  if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar))
    return fail(openssl_error("falha ao ler a chave P-256 gerada"));
  Bn scalar(raw_scalar);
  Point point{};
  size_t point_len = 0;
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size(), &point_len) ||
      point_len != kPointSize || point[0] != 0x04)
    return fail(openssl_error("falha ao ler a chave P-256 gerada"));

  SecretBytes doc(kPkcs8Size);
  uint8_t* p = doc.data();
  std::memcpy(p, kPkcs8Head, sizeof kPkcs8Head);
  // Pads on the left with zeros to the full 32 bytes: a scalar of 5 is written as 31 zero bytes
  // and 05. Without padding, a short scalar would leave the field incomplete.
  if (BN_bn2binpad(scalar.get(), p + kScalarAt, 32) != 32)
    return fail(openssl_error("falha ao ler a chave P-256 gerada"));
  std::memcpy(p + kScalarAt + 32, kPkcs8Mid, sizeof kPkcs8Mid);
  std::memcpy(p + kPointAt, point.data(), point.size());
  return doc;
}

Result<PrivateKey> PrivateKey::from_pkcs8(std::span<const uint8_t> doc) {
  // The size is tested first because the comparisons after it read at fixed offsets.
  if (doc.size() != kPkcs8Size ||
      !std::equal(std::begin(kPkcs8Head), std::end(kPkcs8Head), doc.begin()) ||
      !std::equal(std::begin(kPkcs8Mid), std::end(kPkcs8Mid), doc.begin() + kScalarAt + 32) ||
      doc[kPointAt] != 0x04)
    return fail("documento PKCS#8 de chave P-256 em formato inesperado");
  // Uses OpenSSL's secure heap if the process has set one up, and ordinary memory otherwise.
  Bn scalar(BN_secure_new());
  if (!scalar || !BN_bin2bn(doc.data() + kScalarAt, 32, scalar.get()))
    return fail(openssl_error("falha ao ler a chave P-256"));
  Point point{};
  std::copy_n(doc.begin() + kPointAt, kPointSize, point.begin());
  // The public point is computed again from the scalar and compared. Otherwise a document with a
  // foreign point would load, and signatures made with the key would not verify against
  // public_point(). An out-of-range scalar ends in the same error.
  auto derived = public_point_of(scalar.get());
  ERR_clear_error();
  if (!derived || *derived != point)
    return fail("a chave pública do documento PKCS#8 não pertence à chave privada");
  TH_TRY(Pkey pkey, make_pkey(point, scalar.get()));
  auto impl = std::make_unique<Impl>();
  impl->pkey = std::move(pkey);
  return PrivateKey(std::move(impl), point);
}

Result<Signature> PrivateKey::sign(std::span<const uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  size_t der_len = 0;
  // The call without a buffer only asks for the largest possible DER size; the second call signs
  // and sets der_len to the length really used.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->pkey.get()) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &der_len, message.data(), message.size()) <= 0)
    return fail(openssl_error("falha ao assinar"));
  std::vector<uint8_t> der(der_len);
  if (EVP_DigestSign(md.get(), der.data(), &der_len, message.data(), message.size()) <= 0)
    return fail(openssl_error("falha ao assinar"));
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one.
  const uint8_t* q = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der_len)));
  if (!sig) return fail(openssl_error("falha ao assinar"));
  Signature out{};
  // DER stores r and s as integers of varying length. Each is padded to 32 bytes, so s always
  // starts at offset 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
    return fail(openssl_error("falha ao assinar"));
  return out;
}

Result<Signature> PrivateKey::sign(std::string_view message) const {
  return sign(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

Result<bool> verify_der(std::span<const uint8_t> point, std::span<const uint8_t> message,
                        std::span<const uint8_t> der_signature) {
  // OpenSSL would also take a compressed point, so the uncompressed form is enforced here. The
  // size test comes first and keeps point[0] within an empty span's bounds.
  if (point.size() != kPointSize || point[0] != 0x04)
    return fail("chave pública P-256 em formato inesperado");
  TH_TRY(Pkey key, make_pkey(point, nullptr));
  return verify_with(key.get(), message, der_signature);
}

Result<bool> verify_fixed(std::span<const uint8_t> point, std::span<const uint8_t> message,
                          std::span<const uint8_t> signature) {
  if (point.size() != kPointSize || point[0] != 0x04)
    return fail("chave pública P-256 em formato inesperado");
  TH_TRY(Pkey key, make_pkey(point, nullptr));
  // Tested after the key is built: a bad point is an error even when the signature also has the
  // wrong length, while a wrong length alone is just a signature that does not match.
  if (signature.size() != kSignatureSize) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // On success the signature object owns r and s, and freeing them here would free them twice. On
  // failure they are still ours; BN_free accepts null, so either may be missing.
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return fail(openssl_error("falha ao verificar a assinatura"));
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which has to go back through
  // OPENSSL_free. Copying the bytes first lets it be released before the check.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return fail(openssl_error("falha ao verificar a assinatura"));
  std::vector<uint8_t> der_copy(der, der + der_len);
  OPENSSL_free(der);
  return verify_with(key.get(), message, der_copy);
}

}  // namespace p256
}  // namespace tarnhollow::crypto
