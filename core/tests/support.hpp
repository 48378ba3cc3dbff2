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

// A well-formed PKCS#8 document of a P-384 key.
std::vector<uint8_t> p384_pkcs8();

}  // namespace th_test
