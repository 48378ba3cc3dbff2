// The running installation: whether its programs are in use, and starting the installer.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tarnhollow::update {

// True when a session window program or a command-line program of this installation (the
// folder of the running executable) runs, or when that cannot be told.
bool session_processes_running();
// The same for the installation in `folder`.
bool session_processes_running_in(const std::filesystem::path& folder);
inline bool sessions_open() {
  return session_processes_running();
}

// Starts, detached and in a session of its own, the extraction of `package` over the install
// folder followed by a new start of the running program. The values travel as arguments of a
// fixed shell text, never spliced into it.
Status launch_installer(const std::filesystem::path& package);
// The same for the installation whose program is `program` (its folder is the install folder).
Status launch_installer_for(const std::filesystem::path& package,
                            const std::filesystem::path& program);

}  // namespace tarnhollow::update
