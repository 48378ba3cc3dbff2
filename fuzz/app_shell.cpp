// The desktop app's outside input before its window: the command line (the input split at
// zero bytes into arguments) and the link hand-off file a second instance leaves (the input
// as the file's bytes), whose link goes on to the catalog's link reader. The switches are
// exactly what was given, the file's bytes come back whole and the file is gone after it was
// taken; a symbolic link in its place is never followed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.hpp"
#include "core/deep_link.hpp"

namespace app = tarnhollow::app;
namespace fs = std::filesystem;

namespace {

// The folder of the hand-off file, made once and removed at exit.
struct Folder {
  fs::path path;
  Folder() {
    char name[] = "/tmp/th-fuzz-app-shell.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    path = name;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& folder() {
  static const Folder dir;
  return dir.path;
}

void write_all(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

void command_line(std::string_view input) {
  std::vector<std::string> args{"tarnhollow-app"};
  while (args.size() < 64) {
    const size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const app::Switches s = app::read_switches(static_cast<int>(args.size()), argv.data());
  bool smoke = false;
  const std::string* link = nullptr;
  for (size_t i = 1; i < args.size(); ++i) {
    smoke |= args[i] == "--smoke";
    if (!link && args[i].starts_with("tarnhollow://")) link = &args[i];
  }
  if (s.smoke != smoke || s.link.has_value() != (link != nullptr)) std::abort();
  if (link && *s.link != *link) std::abort();
}

void hand_off(std::string_view bytes) {
  const fs::path file = folder() / "redirect-link.txt";
  const fs::path elsewhere = folder() / "elsewhere.txt";
  // One input in four finds a symbolic link planted under the file's name.
  const bool planted = !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 3) == 3;
  std::error_code ec;
  fs::remove(file, ec);
  if (planted) {
    write_all(elsewhere, bytes);
    fs::create_symlink(elsewhere, file);
  } else {
    write_all(file, bytes);
  }
  const app::RedirectSignal signal = app::take_redirect_signal(file);
  if (!signal.present) std::abort();
  if (planted) {
    if (signal.link || fs::file_size(elsewhere) != bytes.size()) std::abort();
    fs::remove(file);
    return;
  }
  if (fs::exists(file)) std::abort();
  if (signal.link.has_value() != !bytes.empty() || (signal.link && *signal.link != bytes))
    std::abort();
  if (signal.link) (void)tarnhollow::deep_link::parse(*signal.link);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  command_line(input);
  hand_off(input);
  // Nobody else left the file: taking it again finds nothing.
  if (app::take_redirect_signal(folder() / "redirect-link.txt").present) std::abort();
  return 0;
}
