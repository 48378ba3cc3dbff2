// Semantic Versioning 2.0.0: parsing and precedence, with a total order on build metadata for
// callers that need one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnhollow::semver {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
};

// Exactly MAJOR.MINOR.PATCH[-PRE][+BUILD]; no white space, no leading "v".
std::optional<Version> parse(std::string_view text);

// Precedence: major, minor, patch, then pre-release. Negative, zero or positive.
int compare_precedence(const Version& a, const Version& b);
// Build metadata order: none first; identifiers pairwise, all-digit ones by value (more leading
// zeros after), all-digit before others, others in ASCII order, a prefix first.
int compare_build(const Version& a, const Version& b);

}  // namespace tarnhollow::semver
