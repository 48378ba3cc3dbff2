// The report lines on standard output that tell the launcher how the remote logon went.
#pragma once

#include "core/session_launch.hpp"

namespace tarnhollow::session_rdp {

using session_launch::Reply;

// Writes `reply` as one compact JSON line on standard output. Lines from different threads
// never mix; each is flushed as written. Write errors are ignored: a launcher that went away
// (the command-line program reads one line and exits) must not end the session.
void print_json_line(const Reply& reply);

// The same on any descriptor, under the same lock (for tests).
void write_json_line(int fd, const Reply& reply);

}  // namespace tarnhollow::session_rdp
