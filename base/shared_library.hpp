// Shared libraries opened while the program runs, for what only some runs need: loading them
// with the program would cost every start. An opened library stays for the rest of the process;
// the threads, types and data it creates can outlive any caller.
#pragma once

#include <string>

namespace tarnhollow {

class SharedLibrary {
 public:
  // Opens `file`, a library name looked up the usual way or an absolute path. A library that
  // does not open is unusable and says why.
  static SharedLibrary open(const char* file);

  // Puts the address of the function `name` in `out`. A missing one leaves `out` null and makes
  // the library unusable, naming the first one missing.
  template <class F>
  SharedLibrary& take(const char* name, F& out) {
    out = reinterpret_cast<F>(find(name));
    return *this;
  }

  bool usable() const { return failure_.empty(); }
  // Empty when usable: "<file> não carregou: <reason>" or "<name> ausente em <file>".
  const std::string& failure() const { return failure_; }

 private:
  void* find(const char* name);

  void* handle_ = nullptr;
  std::string file_;
  std::string failure_;
};

}  // namespace tarnhollow
