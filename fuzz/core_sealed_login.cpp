// The sealed login once its tag holds: content sealed with the right key reaches the reader of
// the saved login, which must read it or refuse it without a crash, and a login that reads
// writes back to the same login. The fuzzer's bytes are the plaintext, sealed here.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "core/vault.hpp"

namespace th = tarnhollow;

namespace {

// Base64 of 32 bytes of 0x01; the nonce is all zeros.
constexpr std::string_view kSecret = "aes256gcm:AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

std::vector<uint8_t> seal(const uint8_t* plain, size_t size) {
  const uint8_t key[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<uint8_t> out(12 + size + 16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain, static_cast<int>(size)) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + size) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) out.clear();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> sealed = seal(data, size);
  if (sealed.empty()) return 0;
  auto plain = th::vault::open_sealed_content(kSecret, sealed);
  // Only text that is not UTF-8 is refused once the tag holds.
  if (!plain) return 0;
  if (plain->view() != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
  if (auto stored = th::identity::Stored::deserialize_slice(plain->view())) {
    auto again = th::identity::Stored::deserialize_slice(stored->serialize().view());
    if (!again || !(*again == *stored)) std::abort();
  }
  return 0;
}
