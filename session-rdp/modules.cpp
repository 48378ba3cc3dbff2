#include "session-rdp/modules.hpp"

#include <string>

#include "base/shared_library.hpp"
#include "platform/process.hpp"

namespace tarnhollow::session_rdp::modules {

Result<void*> entry(const char* file, const char* symbol) {
  auto path = platform::sibling_exe_path(file);
  if (!path) return fail(std::string(file) + " não carregou: " + path.error().message());
  // Only an absolute path: a bare name would search the library path. The module is never
  // unloaded: the threads it starts may outlive the call.
  if (!path->is_absolute()) return fail(path->string() + " não carregou");
  void* found = nullptr;
  SharedLibrary module = SharedLibrary::open(path->c_str());
  module.take(symbol, found);
  if (!module.usable()) return fail(module.failure());
  return found;
}

}  // namespace tarnhollow::session_rdp::modules
