// The saved login's DPoP key comes from the vault, which another program may have written:
// any key text decodes and signs a proof or is refused, never a crash, and a proof made has
// the three parts of a compact JWS.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/identity/dpop.hpp"
#include "core/identity/stored.hpp"

namespace id = tarnhollow::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  id::Stored stored;
  stored.dpop_key =
      tarnhollow::SecretString(std::string_view(reinterpret_cast<const char*>(data), size));
  auto key = id::decode_key(stored);
  if (!key) return 0;
  auto proof = id::dpop_proof(key->span(), "https://id.example/realms/r/token", std::nullopt);
  if (proof && std::count(proof->view().begin(), proof->view().end(), '.') != 2) std::abort();
  return 0;
}
