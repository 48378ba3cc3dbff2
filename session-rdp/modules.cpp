#include "session-rdp/modules.hpp"

#include <dlfcn.h>

#include <string>

#include "platform/process.hpp"

namespace tarnhollow::session_rdp::modules {

Result<void*> entry(const char* file, const char* symbol) {
  auto path = platform::sibling_exe_path(file);
  if (!path) return fail(std::string(file) + " não carregou: " + path.error().message());
  // Only an absolute path: a bare name would search the library path. The module is never
  // unloaded: the threads it starts may outlive the call.
  if (!path->is_absolute()) return fail(path->string() + " não carregou");
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(path->string() + " não carregou: " + (why ? why : "erro desconhecido"));
  }
  void* found = dlsym(handle, symbol);
  if (!found) return fail(std::string(symbol) + " ausente em " + path->string());
  return found;
}

}  // namespace tarnhollow::session_rdp::modules
