// Base64: the standard alphabet with "=" padding, and base64url without padding. Both
// decoders are strict: no white space, no stray padding, no non-zero trailing bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnhollow::base64 {

std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);
std::optional<std::vector<uint8_t>> decode(std::string_view text);

std::string encode_url(std::span<const uint8_t> bytes);
std::string encode_url(std::string_view bytes);
std::optional<std::vector<uint8_t>> decode_url(std::string_view text);

}  // namespace tarnhollow::base64
