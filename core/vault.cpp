/*
 * Keeps one login in the system's secret store, in one of two forms. A login of up to
 * `kPlainLimit` bytes is the entry itself; a longer one is encrypted into a file in the data
 * folder, and the entry holds its key behind a prefix. `open` tells the forms apart by that
 * prefix. Because key and file must belong together, `seal` and `clear` work under an exclusive
 * lock and `open` under a shared one, and `seal` orders its writes so that a failure can be
 * undone.
 */
#include "core/vault.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/state.hpp"
#include "platform/file_lock.hpp"

namespace tarnhollow::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarnhollow_core::vault";
constexpr std::string_view kService = "tarnhollow";
constexpr std::string_view kUser = "offline-token";
constexpr std::string_view kFileName = "offline-token.enc";
// Sealing replaces the file and the key as one step for other sealers and readers.
constexpr std::string_view kLockFile = "offline-token.lock";
constexpr std::string_view kKeyPrefix = "aes256gcm:";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// nonce || ciphertext || tag
Result<std::vector<uint8_t>> encrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> plain) {
  auto failed = [] { return fail("falha ao cifrar o token"); };
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return failed();
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce is given.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return failed();
  // A plain text of 3000 bytes gives 12 + 3000 + 16 = 3028 bytes, with the tag at offset 3012.
  std::vector<uint8_t> out(nonce.size() + plain.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data() + nonce.size(), &len, plain.data(),
                        static_cast<int>(plain.size())) != 1)
    return failed();
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + nonce.size() + len, &fin) != 1) return failed();
  if (static_cast<size_t>(len + fin) != plain.size()) return failed();
  // The tag exists only once the final step has run. GCM does not pad, so it goes directly after
  // as many bytes as the plain text had.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + nonce.size() + plain.size()) != 1)
    return failed();
  return out;
}

// Decrypts nonce || ciphertext || tag; none when the tag does not check.
std::optional<SecretBytes> decrypt(std::span<const uint8_t> key, std::span<const uint8_t> file) {
  // Shorter content would make the unsigned subtractions below wrap around. Exactly 28 bytes is
  // allowed and means an empty ciphertext.
  if (file.size() < kNonceSize + kTagSize) return std::nullopt;
  auto nonce = file.subspan(0, kNonceSize);
  auto cipher = file.subspan(kNonceSize, file.size() - kNonceSize - kTagSize);
  auto tag = file.subspan(file.size() - kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  SecretBytes plain(cipher.size());
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher.data(),
                        static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  // The final step compares this tag, so it must be set before that call. Until it succeeds,
  // `plain` holds unauthenticated bytes and must not be returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<uint8_t*>(tag.data())) != 1)
    return std::nullopt;
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) != 1) return std::nullopt;
  return plain;
}

Status random_fill(SecretBytes& out) {
  if (!crypto::random_bytes(std::span(out.data(), out.size()))) return fail("sem aleatoriedade");
  return {};
}

// Turns damaged or missing sealed data into "no login" plus a log line, so callers of `open` see
// an empty result rather than an error.
std::optional<SecretString> unreadable() {
  log::warn(kTarget, "o conteúdo do cofre não se lê; tratado como sem login");
  return std::nullopt;
}

// The lock has a file of its own because the encrypted file is replaced by `seal` and removed by
// `clear` while the lock is held.
Result<platform::FileLock> lock_in(const fs::path& dir, platform::FileLock::Mode mode) {
  return platform::FileLock::acquire(dir / kLockFile, mode);
}

// The sealed form: the key from the entry's text and the file's content; none when any part
// does not read.
std::optional<SecretString> open_sealed(std::string_view secret) {
  auto path = file_path();
  if (!path) return unreadable();
  auto content = atomic_file::read(*path);
  if (!content) return unreadable();
  auto plain = open_sealed_content(secret, *content);
  if (!plain) return unreadable();
  return plain;
}

}  // namespace

// Works only on its arguments, without touching the store or the disk, and leaves logging to the
// caller.
std::optional<SecretString> open_sealed_content(std::string_view secret,
                                                std::span<const uint8_t> content) {
  if (secret.substr(0, kKeyPrefix.size()) != kKeyPrefix) return std::nullopt;
  auto decoded = base64::decode(secret.substr(kKeyPrefix.size()));
  if (!decoded) return std::nullopt;
  SecretBytes key = SecretBytes::adopt(std::move(*decoded));
  // OpenSSL receives the key as a bare pointer and reads 32 bytes from it, so a shorter key must
  // stop here.
  if (key.size() != kKeySize) return std::nullopt;
  auto plain = decrypt(key.span(), content);
  if (!plain || !json::is_utf8(plain->view())) return std::nullopt;
  return SecretString(plain->view());
}

Result<platform::SecretEntry> keyring_entry() {
  return platform::SecretEntry::open(std::string(kService), std::string(kUser));
}

void connect() {
  platform::connect_secret_store();
}

Status store_secret(std::span<const uint8_t> secret) {
  TH_TRY(auto entry, keyring_entry());
  return entry.set(secret);
}

Result<fs::path> file_path() {
  TH_TRY(auto dir, state::data_dir());
  return dir / kFileName;
}

Status remove_file_if_exists(const fs::path& path) {
  return atomic_file::remove_if_exists(path);
}

// The lock is taken before the entry or file is touched and held until return.
Status seal(std::span<const uint8_t> login) {
  TH_TRY(auto dir, state::data_dir());
  fs::path path = dir / kFileName;
  TH_TRY(auto lock, lock_in(dir, platform::FileLock::Mode::Exclusive));
  TH_TRY(auto entry, keyring_entry());

  // The entry is written before the old file is removed: if the write fails, the previous key
  // still has its file. If the removal fails, the new entry already reads without it.
  if (login.size() <= kPlainLimit) {
    TH_TRY_VOID(entry.set(login));
    return remove_file_if_exists(path);
  }

  // Key and nonce are drawn anew for each sealing, since GCM loses its protection when a nonce
  // repeats under the same key.
  SecretBytes key(kKeySize);
  TH_TRY_VOID(random_fill(key));
  SecretBytes nonce(kNonceSize);
  TH_TRY_VOID(random_fill(nonce));
  TH_TRY(auto content, encrypt(key.span(), nonce.span(), login));

  // The new file waits beside the old one until the new key is stored, so that a failing
  // store leaves the previous key and file together.
  TH_TRY(auto pending, atomic_file::Pending::create(path));
  TH_TRY_VOID(pending.write(std::span<const uint8_t>(content)));
  // Read before the entry is overwritten; the rollback below needs it.
  TH_TRY(auto previous, entry.get());

  SecretString key_text(kKeyPrefix);
  {
    std::string b64 = base64::encode(key.span());
    key_text.append(b64);
    // The encoded text is a second copy of the key in an ordinary string, so it is wiped once
    // appended.
    wipe(b64);
  }
  // From here until the commit the entry holds the new key while the old file is still in place.
  // The exclusive lock keeps readers holding the shared lock out of that gap.
  TH_TRY_VOID(entry.set(as_bytes(key_text.view())));

  auto placed = pending.commit();
  if (!placed) {
    // Put the previous secret back so that it matches the file that stayed.
    if (previous)
      (void)entry.set(previous->span());
    else
      (void)entry.remove();
    // The caller gets the commit's error; the outcome of restoring the entry is ignored.
    return placed;
  }
  return {};
}

// A store that cannot be reached is an error, while a missing entry or unreadable content gives an
// empty result. If the lock cannot be taken, reading goes on without it.
Result<std::optional<SecretString>> open() {
  TH_TRY(auto entry, keyring_entry());
  // Readers wait for a sealer to finish. Without a data folder there is nothing to lock, and
  // the sealed form then does not read anyway.
  std::optional<platform::FileLock> lock;
  if (auto dir = state::data_dir()) {
    if (auto l = lock_in(*dir, platform::FileLock::Mode::Shared)) lock.emplace(std::move(*l));
  }
  TH_TRY(auto secret, entry.get());
  if (!secret) return std::optional<SecretString>();
  std::string_view text = secret->view();
  if (!json::is_utf8(text)) return unreadable();
  // Without the prefix the entry is the login itself, and a leftover encrypted file is not looked
  // at.
  if (text.size() < kKeyPrefix.size() || text.substr(0, kKeyPrefix.size()) != kKeyPrefix)
    return std::optional<SecretString>(SecretString(text));
  return open_sealed(text);
}

Status clear() {
  TH_TRY(auto entry, keyring_entry());
  auto dir = state::data_dir();
  std::optional<platform::FileLock> lock;
  if (dir) {
    if (auto l = lock_in(*dir, platform::FileLock::Mode::Exclusive)) lock.emplace(std::move(*l));
  }
  // The entry goes first: without its key a remaining file cannot be decrypted. That is also why a
  // missing data folder is reported only after this step.
  TH_TRY(auto existed, entry.remove());
  (void)existed;
  if (!dir) return fail(std::move(dir).error());
  return remove_file_if_exists(*dir / kFileName);
}

}  // namespace tarnhollow::vault
