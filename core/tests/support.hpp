// Helpers shared by the core tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace th_test {

// Runs `node <script>` (a path below the source tree) with `input` on its standard input and
// returns its standard output, or a failure with the output when it exits non-zero.
tarnhollow::Result<std::string> run_node(std::string_view script, std::string_view input);

// Sends the shared log to a fresh file for the life of this object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // The lines written so far, without their time stamps.
  std::vector<std::string> lines() const;
  // How many lines end with `tail` (level, target, message).
  size_t count(std::string_view tail) const;

 private:
  std::string path_;
};

// A well-formed PKCS#8 document of a P-384 key.
std::vector<uint8_t> p384_pkcs8();

}  // namespace th_test
