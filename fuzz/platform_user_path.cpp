// The user's PATH file in environment.d, which the person or another program may have edited:
// whatever it holds, reading it gives the list, nothing, or a refusal, never a crash; a list
// read from it is written back and read again unchanged.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/user_path.hpp"

namespace platform = tarnhollow::platform;
namespace fs = std::filesystem;

namespace {

const fs::path& config_home() {
  static const fs::path home = [] {
    char dir[] = "/tmp/th-fuzz-user-path.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("XDG_CONFIG_HOME", dir, 1);
    return fs::path(dir);
  }();
  return home;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)config_home();
  auto file = platform::user_path_file();
  if (!file) std::abort();
  fs::create_directories(file->parent_path());
  std::ofstream(*file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto store = platform::open_user_path_store();
  if (!store) std::abort();
  auto list = (*store)->read();
  if (!list || !*list) return 0;
  const std::string read_once = **list;
  if (!(*store)->write(read_once)) return 0;  // not storable as it is
  auto again = (*store)->read();
  if (!again || !*again || **again != read_once) std::abort();
  return 0;
}
