/*
 * Keeps the user's own PATH entries in one line of an environment.d file, after the inherited
 * PATH. The file's place is worked out when the store is opened; every read and write then goes
 * back to the disk, and nothing is cached in between. A write refuses a list that would not come
 * back unchanged, then rebuilds the whole text around the file's other lines and hands it to the
 * atomic writer. A read takes the first PATH line and fails if it does not begin with the
 * inherited PATH.
 */
#include "platform/user_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "platform/data_dir.hpp"

namespace tarnhollow::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "60-user-path.conf";
constexpr std::string_view kKey = "PATH=";
// The user's entries come after the system's, as the line expands the inherited PATH first.
constexpr std::string_view kInherited = "${PATH}";
constexpr std::string_view kHeader = "# The user's own PATH entries, added after the system's.\n";

// The session manager expands variables, quotes and escapes in these files; a list that holds
// any of them, a line break or a control character would not come back as written.
Status check_storable(std::string_view list) {
  // Unsigned on purpose: where char is signed, the bytes of "é" (0xC3 0xA9) would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : list) {
    if (c < 0x20 || c == 0x7f || c == '$' || c == '\\' || c == '"' || c == '\'' || c == '`')
      return fail("o PATH do usuário teria um caractere que o environment.d não guarda como está");
  }
  if (!list.empty() && (list.back() == ' ' || list.front() == ' '))
    return fail("o PATH do usuário teria um espaço na ponta, que o environment.d descarta");
  if (!text::is_utf8(list)) return fail("o PATH do usuário teria um texto que não é UTF-8");
  return {};
}

// A missing file gives an empty optional and no error, while an existing empty file gives an empty
// string.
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
      // The error text is taken before close, which may overwrite errno.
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

// A final line feed adds no empty last line: "a\n\nb\n" gives "a", "" and "b". A writer that ends
// each line with a line feed thus reproduces the text.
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

// The key must start at the first byte, so "#PATH=x" and " PATH=x" count as other lines and are
// kept by a write.
bool is_path_line(std::string_view line) {
  return line.substr(0, kKey.size()) == kKey;
}

class EnvironmentDStore final : public UserPathStore {
 public:
  explicit EnvironmentDStore(fs::path file) : file_(std::move(file)) {}

  // None means no file or no PATH line; an empty string means a line that adds nothing to the
  // inherited PATH.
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
    // An empty list gets no separator, since a trailing one would leave an empty PATH entry, which
    // stands for the current folder.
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
          // Further PATH lines are dropped together with their line feed, so exactly one remains,
          // at the place of the first.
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
    // Reached for a new file or one without a PATH line; the text so far is empty or ends in a
    // line feed, so the line starts cleanly.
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
