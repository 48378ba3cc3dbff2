#include "core/update/update.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/atomic_file.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "core/api.hpp"
#include "core/state.hpp"
#include "core/version.hpp"
#include "platform/process.hpp"

namespace tarnhollow::update {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "tarnhollow_core::update";
constexpr std::string_view kVersionPath = "/api/desktop/version";
constexpr size_t kMaxPackage = size_t{512} * 1024 * 1024;

uint64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::optional<Cache> read_cache() {
  auto dir = state::data_dir();
  if (!dir) return std::nullopt;
  auto bytes = atomic_file::read(*dir / "update-check.json");
  if (!bytes) return std::nullopt;
  auto cache = Cache::deserialize_slice(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

Status write_cache(const Cache& cache) {
  TH_TRY(fs::path dir, state::data_dir());
  return atomic_file::write(dir / "update-check.json", cache.serialize());
}

// The signed header of `body` names this platform and the version `expected`.
Status check_header(std::string_view body, std::string_view expected) {
  TH_TRY(PackageHeader header, read_package_header(body));
  return check_package_identity(header, kPlatform, expected);
}

Status refused(Status checked) {
  if (checked) return {};
  Error reason = std::move(checked).error();
  log::warn(kLog, fmt::format("atualização recusada: {}", reason.chain()));
  return fail(std::move(reason).context("atualização recusada"));
}

}  // namespace

Result<VersionInfo> fetch_version_info(const Config& config) {
  http::Request request;
  request.url = api::join_url(config, kVersionPath);
  TH_TRY(http::Response response, api::http_agent(std::chrono::seconds(4)).send(request));
  if (response.status < 200 || response.status > 299)
    return fail(
        fmt::format("a api respondeu {} em {}", http::status_text(response.status), kVersionPath));
  TH_TRY(std::string_view body, response.text());
  return VersionInfo::deserialize_slice(body);
}

std::optional<VersionInfo> check_update(const Config& config) {
  return check_update_at(config, now_seconds());
}

std::optional<VersionInfo> check_update_at(const Config& config, uint64_t now) {
  std::optional<Cache> cached = read_cache();
  if (cached && cached->checked_at) {
    uint64_t age = now > *cached->checked_at ? now - *cached->checked_at : 0;
    if (age <= kFreshSeconds) return cached->info;
  }
  Cache fresh;
  fresh.checked_at = now;
  auto info = fetch_version_info(config);
  if (info) {
    fresh.info = std::move(*info);
  } else {
    log::warn(kLog, fmt::format("consulta de versão falhou: {}", info.error().chain()));
    if (cached) fresh.info = std::move(cached->info);
  }
  if (auto written = write_cache(fresh); !written)
    log::warn(kLog, fmt::format("cache de versão não gravado: {}", written.error().chain()));
  return std::move(fresh.info);
}

std::optional<std::string> required_version(const Config& config, std::string_view running) {
  auto info = check_update(config);
  if (!info) return std::nullopt;
  if (is_older(running, info->min_version)) return info->min_version;
  return std::nullopt;
}

std::optional<std::string> available_version(const Config& config, std::string_view running) {
  if (verification_key().empty()) {
    log::info(kLog, std::string(kUpdatesOff));
    return std::nullopt;
  }
  auto info = check_update(config);
  if (!info) return std::nullopt;
  auto it = info->platforms.find(std::string(kPlatform));
  if (it == info->platforms.end()) return std::nullopt;
  if (is_older(running, it->second.version)) return it->second.version;
  return std::nullopt;
}

Status verify_update(const PlatformInfo& platform, const fs::path& package,
                     std::string_view key_text) {
  // The package address follows the endpoint rule: https, or http towards loopback only.
  TH_TRY(auto url, config::check_url(platform.download_url));
  (void)url;
  http::Request request;
  request.url = platform.download_url;
  // Each phase has its own limit; the overall one only backs them up.
  http::Agent agent(std::chrono::seconds(10 + 15 + 300));
  agent.connect_timeout(std::chrono::seconds(10))
      .reply_timeout(std::chrono::seconds(15))
      .body_timeout(std::chrono::seconds(300))
      .max_body(kMaxPackage);
  TH_TRY(http::Response response, agent.send(request));
  if (response.status < 200 || response.status > 299)
    return fail(
        fmt::format("download da atualização respondeu {}", http::status_text(response.status)));
  TH_TRY(std::string_view body, response.text());
  TH_TRY_VOID(refused(check_package(body, platform.sha256, platform.signature, key_text)));
  // The announcement is not signed: only the package's own header says what it is.
  TH_TRY_VOID(refused(check_header(body, platform.version)));

  std::error_code ec;
  // The folder holds what runs with the person's rights: only they may write or read it.
  if (fs::create_directories(package.parent_path(), ec))
    fs::permissions(package.parent_path(), fs::perms::owner_all, ec);
  if (ec) return fail(Error(ec.message()));
  auto cannot_write = [&](Error cause) {
    return std::move(cause).context(fmt::format("não foi possível gravar {}", package.string()));
  };
  // Both files are written whole into temporary files before either is put in place, so a
  // failed write leaves an earlier package and its signature as they were. The large package
  // is flushed and renamed first: the likely failures come before anything is replaced.
  fs::path signature_file = package;
  signature_file += kSignatureSuffix;
  auto staged = [&](const fs::path& target, std::string_view content,
                    mode_t mode) -> Result<atomic_file::Pending> {
    TH_TRY(atomic_file::Pending file, atomic_file::Pending::create(target, mode));
    TH_TRY_VOID(file.write(content));
    return file;
  };
  auto new_package = staged(package, body, 0600);
  if (!new_package) return fail(cannot_write(std::move(new_package).error()));
  auto new_signature = staged(signature_file, platform.signature, 0600);
  if (!new_signature) return fail(cannot_write(std::move(new_signature).error()));
  if (auto s = new_package->commit(); !s) return fail(cannot_write(std::move(s).error()));
  if (auto s = new_signature->commit(); !s) return fail(cannot_write(std::move(s).error()));
  return {};
}

Status download_update(const Config& config) {
  return download_update(config, verification_key());
}

Status download_update(const Config& config, std::string_view key_text) {
  if (key_text.empty()) {
    log::info(kLog, std::string(kUpdatesOff));
    return fail(std::string(kUpdatesOff));
  }
  TH_TRY(VersionInfo info, fetch_version_info(config));
  auto it = info.platforms.find(std::string(kPlatform));
  if (it == info.platforms.end())
    return fail(fmt::format("a api não anunciou a plataforma {}", kPlatform));
  TH_TRY(fs::path dir, state::data_dir());
  fs::path package = dir / "updates" / std::string(kPackageName);
  TH_TRY_VOID(verify_update(it->second, package, key_text));

  Pending pending{std::string(kPlatform), package, it->second.version};
  TH_TRY(fs::path dir2, state::data_dir());
  TH_TRY(std::string text, pending.serialize());
  return atomic_file::write(dir2 / "update-pending.json", text);
}

namespace {

// `program` is the running executable, or the failure to find it: the pending record is
// still read and judged first, and an installation that cannot be told counts as in use.
Result<bool> apply_pending(const Result<fs::path>& program, std::string_view key_text) {
  TH_TRY(fs::path dir, state::data_dir());
  const fs::path record_path = dir / "update-pending.json";
  auto bytes = atomic_file::read(record_path);
  if (!bytes) return false;
  auto pending = Pending::deserialize_slice(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!pending) return fail(std::move(pending).error().context("update-pending.json inválido"));
  auto drop_record = [&] {
    if (auto d = state::data_dir()) (void)atomic_file::remove_if_exists(*d / "update-pending.json");
  };
  if (!is_older(kVersion, pending->version)) {
    drop_record();
    return false;
  }
  if (pending->platform != kPlatform) {
    drop_record();
    return false;
  }
  // The record stays: a build with a key of its own may still apply it.
  if (key_text.empty()) {
    log::info(kLog, std::string(kUpdatesOff));
    return false;
  }
  if (!program || session_processes_running_in(program->parent_path())) {
    log::info(kLog, "atualização adiada: há sessão aberta");
    return false;
  }

  // The package runs with the person's rights over the install folder: it must be the one
  // this program downloaded, in its own folder, and still carry a valid signature.
  std::error_code ec;
  fs::path updates = fs::weakly_canonical(dir / "updates", ec);
  fs::path package = fs::weakly_canonical(pending->path, ec);
  if (ec || package.parent_path() != updates || package.filename() != kPackageName)
    return fail(Error("pacote fora da pasta de atualizações").context("atualização recusada"));
  fs::path signature_file = package;
  signature_file += kSignatureSuffix;
  auto body = atomic_file::read(package);
  auto signature = atomic_file::read(signature_file);
  if (!body || !signature)
    return fail(Error("pacote ou assinatura ausente").context("atualização recusada"));
  std::string_view body_text(reinterpret_cast<const char*>(body->data()), body->size());
  std::string_view signature_text(reinterpret_cast<const char*>(signature->data()),
                                  signature->size());
  TH_TRY_VOID(refused(check_signature(body_text, signature_text, key_text)));
  // An older signed package recorded under a newer version is refused here too.
  TH_TRY_VOID(refused(check_header(body_text, pending->version)));
  TH_TRY(PackageHeader header, read_package_header(body_text));

  fs::path archive = updates / std::string(kArchiveName);
  if (auto s = atomic_file::write(archive, body_text.substr(header.payload_offset)); !s)
    return fail(std::move(s).error().context("não foi possível gravar " + archive.string()));
  TH_TRY_VOID(launch_installer_for(archive, *program));
  drop_record();
  return true;
}

}  // namespace

Result<bool> apply_pending_update() {
  return apply_pending(platform::current_exe(), verification_key());
}

Result<bool> apply_pending_update_for(const fs::path& program, std::string_view key_text) {
  return apply_pending(Result<fs::path>(program), key_text);
}

}  // namespace tarnhollow::update
