// Counts the C++ exceptions made in this test program, for tests of code that must get by
// without any on its common paths.
#pragma once

#include <cstdint>

namespace tarnhollow::testing {

// Exception objects made so far (thrown, or made into an exception_ptr), on any thread.
uint64_t exceptions_made();

}  // namespace tarnhollow::testing
