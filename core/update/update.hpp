// Updates: the service's version announcement (cached for four hours in update-check.json),
// the download and verification of the signed package, and applying it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/config.hpp"
#include "core/records.hpp"
#include "core/update/installation.hpp"
#include "core/update/package.hpp"
#include "core/update/verify.hpp"
#include "core/update/version.hpp"

namespace tarnhollow::update {

// The platform key of this build's packages and the package's file name in `updates`.
inline constexpr std::string_view kPlatform = "linux-x64";
inline constexpr std::string_view kPackageName = "tarnhollow-linux-x64.pkg";
// The archive taken out of a checked package, beside it, for the installer to extract.
inline constexpr std::string_view kArchiveName = "tarnhollow-linux-x64.tar.gz";
// The package's signature text, kept beside it so that it is checked again before applying.
inline constexpr std::string_view kSignatureSuffix = ".sig";
inline constexpr uint64_t kFreshSeconds = 14400;

// One request for the announcement, no cache.
Result<VersionInfo> fetch_version_info(const Config& config);

// The announcement, from update-check.json while it is at most four hours old, else asked
// again and cached. Never fails: failures are logged and the last known answer is kept.
std::optional<VersionInfo> check_update(const Config& config);
// The same at a given time (seconds since 1970), for tests.
std::optional<VersionInfo> check_update_at(const Config& config, uint64_t now);

// The service's minimum version when `running` is older than it.
std::optional<std::string> required_version(const Config& config, std::string_view running);
// The announced package version for this platform when `running` is older than it. Never an
// answer when this build has no verification key: nothing could be installed.
std::optional<std::string> available_version(const Config& config, std::string_view running);

// Fetches the announcement afresh, downloads and verifies this platform's package with the
// build's verification key, stores it in `updates` and records it in update-pending.json.
// Without a key it fails with `kUpdatesOff` and asks nothing.
Status download_update(const Config& config);
// The same with `key_text` in place of the build's key (tests pass their own).
Status download_update(const Config& config, std::string_view key_text);
// Downloads `platform.download_url`, checks it against the announced digest and signature with
// `key_text` and its signed header against this platform and the announced version, and
// stores it (and its signature) at `package`.
Status verify_update(const PlatformInfo& platform, const std::filesystem::path& package,
                     std::string_view key_text);

// Applies the pending package when it is newer than the running version, still carries a
// valid signature, names this platform and the pending version in its signed header, and no
// program of this installation runs. True when the installer was started.
Result<bool> apply_pending_update();
// The same for the installation of `program` (tests use a stand-in folder) with `key_text`
// in place of the build's key. An empty key installs nothing: one line says updates are off.
Result<bool> apply_pending_update_for(const std::filesystem::path& program,
                                      std::string_view key_text = verification_key());

}  // namespace tarnhollow::update
