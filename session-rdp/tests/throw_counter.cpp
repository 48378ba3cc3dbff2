// Every exception object of the program is made by __cxa_allocate_exception, whether it is
// thrown or made straight into an exception_ptr (as the asynchronous runtime does with the
// error of an operation that a coroutine awaits): this definition comes first in the lookup,
// counts, and hands over to the runtime's own (the next definition).
#include "session-rdp/tests/throw_counter.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {

std::atomic<uint64_t> made{0};

using Allocate = void* (*)(size_t);

}  // namespace

extern "C" void* __cxa_allocate_exception(size_t size) noexcept {
  static const Allocate next =
      reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  made.fetch_add(1, std::memory_order_relaxed);
  if (!next) std::abort();
  return next(size);
}

namespace tarnhollow::testing {

uint64_t exceptions_made() {
  return made.load(std::memory_order_relaxed);
}

}  // namespace tarnhollow::testing
