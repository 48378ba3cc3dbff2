/*
 * Opens a library with all its symbols resolved at once and looks functions up in it, keeping the
 * first failure as text.
 */
#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace tarnhollow {

SharedLibrary SharedLibrary::open(const char* file) {
  SharedLibrary lib;
  lib.file_ = file;
  // Never closed (see the header): the handle is deliberately kept.
  lib.handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (lib.handle_ == nullptr) {
    const char* why = dlerror();
    lib.failure_ = lib.file_ + " não carregou: " + (why != nullptr ? why : "erro desconhecido");
  }
  return lib;
}

void* SharedLibrary::find(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* found = dlsym(handle_, name);
  // Only the first missing name is recorded; after a failed open, lookups return null above and
  // the open's reason stays.
  if (found == nullptr && failure_.empty()) failure_ = std::string(name) + " ausente em " + file_;
  return found;
}

}  // namespace tarnhollow
