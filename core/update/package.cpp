/*
 * Reads and writes the text header in front of an update archive and compares it with what the
 * caller expects. Parsing runs over views into the caller's bytes, copies out the two values and
 * keeps the offset where the archive begins. No signature is checked here: update.cpp verifies the
 * whole package first and only then relies on the header.
 */
#include "core/update/package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/update/version.hpp"

namespace tarnhollow::update {
namespace {

// The header is small; anything longer is not one of our packages.
constexpr size_t kMaxHeader = 1024;
constexpr size_t kMaxValue = 128;

Error malformed(std::string_view why) {
  return Error(std::string(why)).context("pacote em formato inválido");
}

// Accepts 1 to 128 bytes of printable ASCII without spaces. A line ending in "\r\n" is therefore
// refused, since the 0x0D stays in the value.
bool plain_value(std::string_view v) {
  if (v.empty() || v.size() > kMaxValue) return false;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  return true;
}

}  // namespace

Result<PackageHeader> read_package_header(std::string_view package) {
  // The blank closing line must also fall within these 1024 bytes; otherwise the loop runs out of
  // lines and reports a header without an end.
  std::string_view rest = package.substr(0, std::min(package.size(), kMaxHeader));
  auto next_line = [&rest]() -> std::optional<std::string_view> {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    return line;
  };
  auto magic = next_line();
  if (!magic || *magic != kPackageMagic) return fail(malformed("cabeçalho ausente"));
  PackageHeader header;
  bool has_platform = false, has_version = false;
  for (;;) {
    auto line = next_line();
    if (!line) return fail(malformed("cabeçalho sem fim"));
    if (line->empty()) break;
    size_t space = line->find(' ');
    if (space == std::string_view::npos) return fail(malformed("linha de cabeçalho inválida"));
    std::string_view key = line->substr(0, space), value = line->substr(space + 1);
    if (!plain_value(value)) return fail(malformed("valor de cabeçalho inválido"));
    // The two fields may come in either order, but each exactly once.
    bool* seen = key == "platform" ? &has_platform : key == "version" ? &has_version : nullptr;
    if (seen == nullptr) return fail(malformed("campo de cabeçalho desconhecido"));
    if (*seen) return fail(malformed("campo de cabeçalho repetido"));
    *seen = true;
    (key == "platform" ? header.platform : header.version) = std::string(value);
  }
  if (!has_platform || !has_version) return fail(malformed("cabeçalho incompleto"));
  // `rest` still points into `package`, so the pointer difference is the number of header bytes
  // consumed. For linux-x64 and 0.8.0 that is 20 + 19 + 14 + 1 = 54.
  header.payload_offset = static_cast<size_t>(rest.data() - package.data());
  if (header.payload_offset == package.size()) return fail(malformed("pacote sem arquivo"));
  return header;
}

std::string make_package(std::string_view platform, std::string_view version,
                         std::string_view archive) {
  std::string out =
      fmt::format("{}\nplatform {}\nversion {}\n\n", kPackageMagic, platform, version);
  out.append(archive);
  return out;
}

Status check_package_identity(const PackageHeader& header, std::string_view platform,
                              std::string_view expected) {
  if (header.platform != platform)
    return fail(fmt::format("pacote da plataforma {}, não {}", header.platform, platform));
  // Platforms must match exactly, while "v0.8.0" and "0.8.0" count as one version. Text that does
  // not parse as a version matches nothing.
  if (!same_version(header.version, expected))
    return fail(fmt::format("pacote da versão {}, não da {}", header.version, expected));
  return {};
}

}  // namespace tarnhollow::update
