// Helpers shared by the terminal protocol tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/terminal/protocol.hpp"

namespace terminal_test {

inline std::vector<uint8_t> unhex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

inline std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

inline std::string text(std::span<const uint8_t> b) {
  return {b.begin(), b.end()};
}

// Runs a shell command and returns its standard output (empty when it failed).
std::string run_output(const std::string& command);

// A matching pair of codecs, client and agent, over fresh keys.
struct CodecPair {
  tarnhollow::terminal::FrameCodec client;
  tarnhollow::terminal::FrameCodec agent;
};
CodecPair make_pair();

}  // namespace terminal_test
