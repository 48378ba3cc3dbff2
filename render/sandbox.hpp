// The confinement a renderer puts itself in once its libraries are loaded and before it reads a
// byte of outside data: no new privileges (no set-user-id program can give it more) and a
// system-call filter that leaves it the descriptors it was handed, memory, threads and clocks.
// Opening a file by name is refused with EPERM (libraries that look for an optional file carry
// on without it); the network, starting programs, new processes and tracing end the process
// with SIGSYS, as does any call of another architecture's table.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::render {

// Applies to every thread of the process, for the rest of its life. Fails when the system
// refuses either step; the caller must then not go on.
Status confine();

// The same, but files under `readable` (folders) may be opened to read and nothing else: a
// document's text set in a font it does not carry is drawn with the system's fonts. The
// folders are held by the kernel's file-system sandbox; where the kernel has none, no file
// opens, as with `confine`.
Status confine_reading(const std::vector<std::string>& readable);

// The folders the system's fonts and their configuration live in, those of the person
// included.
std::vector<std::string> font_folders();

}  // namespace tarnhollow::render
