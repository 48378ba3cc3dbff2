/*
 * Asks the kernel through the /proc/self/exe link; once the executable is deleted, its path ends
 * in " (deleted)".
 */
#include "platform/current_exe.hpp"

#include <system_error>

namespace tarnhollow::platform {

Result<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

}  // namespace tarnhollow::platform
