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

// Starts, detached and in a session of its own, the installation of `archive` (the gzip tar
// archive of a whole installation) followed by a new start of the running program. The archive
// is extracted into a new folder beside the install folder and the two folders are swapped
// only when that worked, so a failed extraction leaves the previous installation in place; its
// output goes to the archive's path with ".log" appended. The values travel as arguments of a
// fixed shell text, never spliced into it.
Status launch_installer(const std::filesystem::path& archive);
// The same for the installation whose program is `program` (its folder is the install folder).
Status launch_installer_for(const std::filesystem::path& archive,
                            const std::filesystem::path& program);

}  // namespace tarnhollow::update
