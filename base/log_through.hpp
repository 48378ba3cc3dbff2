// Logging from a library loaded into a program at run time. Such a library carries its own
// copy of base/log; pointed at the program's `write`, that copy hands every line to the
// program's log (its file, limits and rotation) instead of keeping a second one.
#pragma once

#include "base/log.hpp"

namespace tarnhollow::log {

using Writer = void (*)(Level, std::string_view, std::string_view, std::initializer_list<Field>);
void write_through(Writer program_write);

}  // namespace tarnhollow::log
