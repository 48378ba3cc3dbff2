#include "platform/user_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/data_dir.hpp"
#include "base/atomic_file.hpp"

namespace tarnhollow::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "60-user-path.conf";
constexpr std::string_view kKey = "PATH=";
// The user's entries come after the system's, as the line expands the inherited PATH first.
constexpr std::string_view kInherited = "${PATH}";
constexpr std::string_view kHeader = "# The user's own PATH entries, added after the system's.\n";

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      n = 0;
      cp = c;
    } else if ((c >> 5) == 6) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size() && n > 0) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The session manager expands variables, quotes and escapes in these files; a list that holds
// any of them, a line break or a control character would not come back as written.
Status check_storable(std::string_view list) {
  for (unsigned char c : list) {
    if (c < 0x20 || c == 0x7f || c == '$' || c == '\\' || c == '"' || c == '\'' || c == '`')
      return fail("o PATH do usuário teria um caractere que o environment.d não guarda como está");
  }
  if (!list.empty() && (list.back() == ' ' || list.front() == ' '))
    return fail("o PATH do usuário teria um espaço na ponta, que o environment.d descarta");
  if (!valid_utf8(list)) return fail("o PATH do usuário teria um texto que não é UTF-8");
  return {};
}

Result<std::optional<std::string>> read_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(std::strerror(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e(std::strerror(errno));
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool is_path_line(std::string_view line) {
  return line.substr(0, kKey.size()) == kKey;
}

class EnvironmentDStore final : public UserPathStore {
 public:
  explicit EnvironmentDStore(fs::path file) : file_(std::move(file)) {}

  Result<std::optional<std::string>> read() override {
    TH_TRY(auto text, read_file(file_));
    if (!text) return std::optional<std::string>{};
    for (const auto& line : split_lines(*text)) {
      if (!is_path_line(line)) continue;
      std::string_view value = std::string_view(line).substr(kKey.size());
      if (value.substr(0, kInherited.size()) != kInherited)
        return fail("o PATH em " + file_.string() + " não está no formato esperado");
      value.remove_prefix(kInherited.size());
      if (!value.empty() && value.front() == kPathListSeparator)
        value.remove_prefix(1);
      else if (!value.empty())
        return fail("o PATH em " + file_.string() + " não está no formato esperado");
      return std::optional<std::string>(std::string(value));
    }
    return std::optional<std::string>{};
  }

  Status write(std::string_view list) override {
    TH_TRY_VOID(check_storable(list));
    std::string line = std::string(kKey) + std::string(kInherited);
    if (!list.empty()) {
      line += kPathListSeparator;
      line += list;
    }
    TH_TRY(auto existing, read_file(file_));
    // Other settings of the file stay as they are; only the PATH line is replaced.
    std::string text;
    bool replaced = false;
    if (existing) {
      for (const auto& l : split_lines(*existing)) {
        if (is_path_line(l)) {
          if (replaced) continue;
          text += line;
          replaced = true;
        } else {
          text += l;
        }
        text += '\n';
      }
    } else {
      text = kHeader;
    }
    if (!replaced) text += line + "\n";
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return fail(ec.message());
    return atomic_file::write(file_, text, 0644);
  }

 private:
  fs::path file_;
};

}  // namespace

Result<fs::path> user_path_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    TH_TRY(auto home, home_dir());
    base = home / ".config";
  }
  return base / "environment.d" / kFileName;
}

Result<std::unique_ptr<UserPathStore>> open_user_path_store() {
  TH_TRY(auto file, user_path_file());
  return std::unique_ptr<UserPathStore>(std::make_unique<EnvironmentDStore>(std::move(file)));
}

}  // namespace tarnhollow::platform
