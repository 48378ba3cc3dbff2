// The update package of this platform: a short signed header that names the package's platform
// and version, followed by the gzip-compressed tar archive of the whole installation. The
// signature covers both, so a package cannot be passed off as another version or platform.
//
//   tarnhollow-update 1\n
//   platform linux-x64\n
//   version 0.8.0\n
//   \n
//   <tar.gz bytes>
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnhollow::update {

inline constexpr std::string_view kPackageMagic = "tarnhollow-update 1";

struct PackageHeader {
  std::string platform;
  std::string version;
  size_t payload_offset = 0;  // where the archive starts
};

// Reads the header of a package; fails with "pacote em formato inválido" and the reason.
Result<PackageHeader> read_package_header(std::string_view package);

// The header followed by `archive`.
std::string make_package(std::string_view platform, std::string_view version,
                         std::string_view archive);

// Checks that the package names `platform` and the version `expected` (the same version, a
// leading "v" or surrounding white space aside).
Status check_package_identity(const PackageHeader& header, std::string_view platform,
                              std::string_view expected);

}  // namespace tarnhollow::update
