// Key agreement and sealing for terminal frames, on OpenSSL 3.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "cli/terminal/crypto_internal.hpp"
#include "cli/terminal/protocol.hpp"

namespace tarnhollow::terminal {
namespace {

// OpenSSL's name for the P-256 curve.
constexpr char kGroup[] = "prime256v1";
// The HKDF info text. It goes into the derivation of both frame keys, so the two ends must use the
// same bytes or no frame will open.
constexpr std::string_view kInfo = "tarnhollow-terminal-v1";

// These deleters let each early return below release its OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The most recent OpenSSL error as text, draining the queue.
std::string openssl_reason() {
  // The queue belongs to the thread and is read oldest first, so the last code read is the most
  // recent. Emptying it keeps an old error from being reported for a later failure.
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "erro desconhecido do OpenSSL";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Two lowercase digits, high half first: 0x0a gives "0a".
std::string hex_byte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[c >> 4], kHex[c & 15]};
}

std::string fmt_invalid(const std::string& what, size_t position) {
  return "caractere inválido '" + what + "' na posição " + std::to_string(position);
}

// Explains why a strict base64 decoder refused `text`.
std::string base64_reason(std::string_view text, bool url, bool padded) {
  // The two base64 alphabets differ only in their last two characters: '-' and '_' for URLs, '+'
  // and '/' otherwise.
  auto in_alphabet = [&](char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return url ? (c == '-' || c == '_') : (c == '+' || c == '/');
  };
  // `body` is the length without padding. At most two '=' are taken off, so a third one stays in
  // the body and is reported as an invalid character: "A===" fails at position 1.
  size_t body = text.size();
  if (padded) {
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  }
  for (size_t i = 0; i < body; ++i) {
    if (!in_alphabet(text[i])) {
      auto c = static_cast<unsigned char>(text[i]);
      // Printable ASCII is shown as it is and any other byte in hex, so a UTF-8 "é" is reported by
      // its first byte as \xc3. Positions count bytes from 0.
      return c >= 0x20 && c < 0x7f ? fmt_invalid(std::string(1, text[i]), i)
                                   : fmt_invalid("\\x" + hex_byte(c), i);
    }
  }
  if (padded && text.size() % 4 != 0) return "comprimento inválido";
  // A remainder of one character holds only 6 bits, too few for a byte: 5 characters are 30 bits,
  // which is 3 bytes and 6 bits left over.
  if (!padded && text.size() % 4 == 1) return "comprimento inválido";
  if (padded && body % 4 == 1) return "preenchimento inválido";
  // Reached by elimination, so the function must be called only with text the decoder refused.
  // Example: "QR==" carries 12 bits, the byte 0x41 and then 0001, where the four spare bits must
  // be zero.
  return "bits finais não nulos";
}

// Builds a public key from a SEC1 point, compressed or not. Null means failure, with the reason
// left in OpenSSL's queue for the caller to report or clear. The uncompressed format is requested
// because parse_agent_public_key reads the point back and accepts only 65 bytes.
Pkey agent_pkey(std::span<const uint8_t> sec1) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroup), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(sec1.data()),
                                        sec1.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       const_cast<char*>("uncompressed"), 0),
      OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    return nullptr;
  return Pkey(raw);
}

// Turns the stored scalar and point back into an OpenSSL key pair for the ECDH step.
Result<Pkey> private_pkey(const EphemeralKey& key) {
  // OSSL_PARAM carries integers in native byte order.
  SecretBytes native(32);
  // The secret is stored big-endian, as new_ephemeral_key wrote it. For the scalar 1, the stored
  // form ends in 01 and `native` begins with it.
  std::reverse_copy(key.secret.data(), key.secret.data() + 32, native.data());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroup), 0),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(key.point.data()), key.point.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) <= 0)
    return fail(openssl_reason());
  return Pkey(raw);
}

// One HKDF step (extract only, or expand only) into `out`.
bool hkdf(int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt,
          std::span<const uint8_t> info, std::span<uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // Room for the most that can be set: digest, mode, key, salt, info and the end marker.
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(key.data()), key.size());
  // Empty inputs are left out of the list: the expand step passes no salt and the extract step no
  // info.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) > 0;
}

// Only a view: the text must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// AES-256-GCM from the default provider, fetched once for the process: a fetch looks the
// algorithm up by name, which every context set up with the built-in cipher object would do.
const EVP_CIPHER* aes_256_gcm() {
  // Initialised on first use, once even if several threads arrive together. A failed fetch is kept
  // as well, so the result stays null for the life of the process and from_material must test it.
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

}  // namespace

// ---- AES-256-GCM contexts ----

struct FrameKeys::Ciphers {
  // One context per direction and operation, each already holding its key, so that a frame only
  // has to set a nonce. Null until from_material fills them in; EVP_CIPHER_CTX_free accepts null,
  // so a half-built set can be destroyed. A context changes with every frame and must not be used
  // by two threads at once.
  EVP_CIPHER_CTX* seal_c2a = nullptr;
  EVP_CIPHER_CTX* open_c2a = nullptr;
  EVP_CIPHER_CTX* seal_a2c = nullptr;
  EVP_CIPHER_CTX* open_a2c = nullptr;
  ~Ciphers() {
    // Freeing a context cleanses its key schedule.
    EVP_CIPHER_CTX_free(seal_c2a);
    EVP_CIPHER_CTX_free(open_c2a);
    EVP_CIPHER_CTX_free(seal_a2c);
    EVP_CIPHER_CTX_free(open_a2c);
  }
};

// Defined here, where Ciphers is complete, because the unique_ptr to it must be able to delete it.
FrameKeys::FrameKeys() = default;
FrameKeys::FrameKeys(FrameKeys&&) noexcept = default;
FrameKeys& FrameKeys::operator=(FrameKeys&&) noexcept = default;
FrameKeys::~FrameKeys() = default;

// Splits 64 bytes into two AES-256 keys, bytes 0-31 for client to agent and 32-63 for agent to
// client. Both ends must split alike, since swapping the halves would make each side open with the
// wrong key.
Result<FrameKeys> FrameKeys::from_material(std::span<const uint8_t> material) {
  if (material.size() != 64) return fail("material de chave com tamanho inválido");
  FrameKeys keys;
  keys.c2a_ = SecretBytes(material.subspan(0, 32));
  keys.a2c_ = SecretBytes(material.subspan(32, 32));
  keys.ciphers_ = std::make_unique<Ciphers>();
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (!cipher) return fail(openssl_reason());
  auto make = [cipher](bool encrypt, const SecretBytes& key) -> EVP_CIPHER_CTX* {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    // Sets cipher and key but no nonce; gcm_seal and gcm_open supply one per frame.
    int ok = encrypt ? EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr)
                     : EVP_DecryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
    if (ok <= 0) {
      EVP_CIPHER_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  };
  auto& c = *keys.ciphers_;
  c.seal_c2a = make(true, keys.c2a_);
  c.open_c2a = make(false, keys.c2a_);
  c.seal_a2c = make(true, keys.a2c_);
  c.open_a2c = make(false, keys.a2c_);
  // If any context is missing the whole set is refused, and destroying `keys` frees those that
  // were made.
  if (!c.seal_c2a || !c.open_c2a || !c.seal_a2c || !c.open_a2c) return fail(openssl_reason());
  return keys;
}

namespace detail {

// Writes the ciphertext followed by the tag, so `out` needs plain.size() + kTagSize bytes: 5 bytes
// of input put the tag at out + 5. The caller must never repeat a nonce under one key, as GCM then
// loses both secrecy and authenticity. The `aad` byte is authenticated but not written to `out`.
bool gcm_seal(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], uint8_t aad,
              std::span<const uint8_t> plain, uint8_t* out) {
  int len = 0;
  // Null cipher and key keep those set by from_material; only the nonce changes.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) <= 0) return false;
  if (EVP_EncryptUpdate(ctx, nullptr, &len, &aad, 1) <= 0) return false;
  // An empty payload, as in a ping, skips this step and still gets a tag, which covers the `aad`
  // byte.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) <= 0)
    return false;
  int tail = 0;
  // Final adds no ciphertext in GCM but completes the tag, so it must come before the tag is read.
  if (EVP_EncryptFinal_ex(ctx, out + plain.size(), &tail) <= 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             out + plain.size()) > 0;
}

// The reverse of gcm_seal: `sealed` is ciphertext and then tag, and `out` needs room for
// sealed.size() - kTagSize bytes. The nonce and the `aad` byte must equal those used for sealing.
bool gcm_open(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], uint8_t aad,
              std::span<const uint8_t> sealed, uint8_t* out) {
  // Without this test the subtraction below would wrap round to a huge length.
  if (sealed.size() < kTagSize) return false;
  size_t n = sealed.size() - kTagSize;
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) <= 0) return false;
  if (EVP_DecryptUpdate(ctx, nullptr, &len, &aad, 1) <= 0) return false;
  // This writes plaintext before the tag has been checked, so when the function returns false the
  // caller must discard what is in `out`.
  if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) <= 0)
    return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<uint8_t*>(sealed.data() + n)) <= 0)
    return false;
  int tail = 0;
  // The tag comparison happens here, against the tag set just above; a changed ciphertext, nonce
  // or `aad` byte makes it fail.
  return EVP_DecryptFinal_ex(ctx, out + n, &tail) > 0;
}

// The context stays owned by `c`; the caller must not free it.
EVP_CIPHER_CTX* sealing_context(const FrameKeys::Ciphers& c, bool client_to_agent) {
  return client_to_agent ? c.seal_c2a : c.seal_a2c;
}
EVP_CIPHER_CTX* opening_context(const FrameKeys::Ciphers& c, bool client_to_agent) {
  return client_to_agent ? c.open_c2a : c.open_a2c;
}

}  // namespace detail

// ---- key agreement ----

std::string EphemeralKey::point_base64() const {
  // The public half, sent to the other end in HELLO.
  return base64::encode(point);
}

// Gives a P-256 pair in the fixed form the other functions expect: a 32-byte big-endian secret and
// a 65-byte uncompressed point, 0x04 followed by X and Y.
Result<EphemeralKey> new_ephemeral_key() {
  // The library's key generation draws the scalar uniformly from [1, n-1] out of the
  // operating system's random source.
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return fail(openssl_reason());
  EphemeralKey key;
  key.secret = SecretBytes(32);
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) <= 0)
    return fail(openssl_reason());
  // Pads with leading zeros to exactly 32 bytes, so a small scalar keeps its width; a result other
  // than 32 is refused below.
  int written = BN_bn2binpad(d, key.secret.data(), 32);
  // Zeroes this copy of the scalar as it is freed, ahead of the checks so that their failure path
  // does not leak it.
  BN_clear_free(d);
  size_t len = 0;
  if (written != 32 ||
      EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(),
                                      key.point.size(), &len) <= 0 ||
      len != 65 || key.point[0] != 0x04)
    return fail("chave efêmera: " + openssl_reason());
  return key;
}

// Takes the jti claim out of the grant, reading neither the header nor the signature. The value
// salts the frame keys, so an absent, empty or non-string jti is refused.
Result<std::string> check_grant_jwt(std::string_view grant) {
  size_t dot = grant.find('.');
  if (dot == std::string_view::npos) return fail("grant: formato de JWT inválido");
  std::string_view payload = grant.substr(dot + 1);
  // Ends at the second dot: "h.p.s" leaves "p". With no second dot, find returns npos and the rest
  // of the text is taken.
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto decoded = base64::decode_url(payload);
  if (!decoded) return fail("base64url inválido: " + base64_reason(payload, true, false));
  std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  TH_TRY(json::Value claims, json::parse(text));
  const json::Value* jti = claims.find("jti");
  if (jti == nullptr || !jti->is_string() || jti->as_string().empty()) return fail("grant sem jti");
  return jti->as_string();
}

// Expects the standard alphabet with padding, unlike the grant, which uses the URL alphabet
// without it.
Result<AgentPublicKey> decode_agent_public_key(std::string_view text) {
  auto decoded = base64::decode(text);
  if (!decoded) return fail("base64 inválido: " + base64_reason(text, false, true));
  return parse_agent_public_key(*decoded);
}

// Accepts a 65-byte point starting with 0x04 or a 33-byte one starting with 0x02 or 0x03, and
// returns the 65-byte form for both. The one-byte encoding of the point at infinity fails the
// length test.
Result<AgentPublicKey> parse_agent_public_key(std::span<const uint8_t> sec1) {
  const std::string prefix = "chave pública P-256 inválida: ";
  bool uncompressed = sec1.size() == 65 && sec1[0] == 0x04;
  bool compressed = sec1.size() == 33 && (sec1[0] == 0x02 || sec1[0] == 0x03);
  if (!uncompressed && !compressed)
    return fail(prefix + "codificação SEC1 de " + std::to_string(sec1.size()) + " bytes");
  Pkey pkey = agent_pkey(sec1);
  if (!pkey) {
    // The message below does not use OpenSSL's text, so the queue is emptied here to keep it out
    // of later messages.
    ERR_clear_error();
    return fail(prefix + "o ponto não está na curva");
  }
  AgentPublicKey out;
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, out.point.data(),
                                      out.point.size(), &len) <= 0 ||
      len != 65)
    return fail(prefix + openssl_reason());
  return out;
}

// ECDH on P-256: the result is the 32-byte X coordinate of the common point. It is not uniformly
// random, so it goes through derive_frame_keys before it serves as a key.
Result<SecretBytes> agent_shared_secret(const EphemeralKey& key, const AgentPublicKey& agent) {
  // Catches a key that does not hold a full secret, before private_pkey reads 32 bytes from it.
  if (key.secret.size() != 32) return fail("ECDH: chave efêmera ausente");
  TH_TRY(Pkey mine, private_pkey(key));
  Pkey peer = agent_pkey(agent.point);
  if (!peer) return fail("ECDH: " + openssl_reason());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  SecretBytes shared(32);
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) <= 0 || len != 32)
    return fail("ECDH: " + openssl_reason());
  return shared;
}

// HKDF-SHA256 in two steps: extraction with the jti as salt gives a 32-byte key, and expansion
// with kInfo gives 64 bytes, two digests' worth, for the two directions. `shared` is overwritten
// on the way, so the caller cannot use it again.
Result<FrameKeys> derive_frame_keys(SecretBytes& shared, std::string_view jti) {
  SecretBytes prk(32);
  bool extracted =
      hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, shared.span(), bytes_of(jti), {}, prk.span());
  // The shared secret is needed no longer than the extraction.
  wipe(shared.data(), shared.size());
  // Tested only after the wipe, so the secret is erased when the extraction fails too.
  if (!extracted) return fail("HKDF extract: " + openssl_reason());
  SecretBytes material(64);
  if (!hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.span(), {}, bytes_of(kInfo), material.span()))
    return fail("HKDF expand: " + openssl_reason());
  return FrameKeys::from_material(material.span());
}

}  // namespace tarnhollow::terminal
