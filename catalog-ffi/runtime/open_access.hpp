// Opening a desktop or application access: the launch of the session window program on a job
// thread of its own, and the watching of its later report lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog-core/messages.hpp"
#include "catalog-core/state.hpp"
#include "catalog-ffi/runtime/executor.hpp"
#include "core/config.hpp"
#include "core/logon.hpp"
#include "core/session_launch.hpp"

namespace tarnhollow::catalog::runtime {

// What a launch takes from the executor: copies, plus the state's items (read at once, never
// kept) and a way to hand a message straight to the executor when no thread can be started.
struct LaunchContext {
  Sender sender;
  Config config;
  // Empty when the program's location is unknown: the launch then fails with a clear text.
  std::filesystem::path session_program;
  tarnhollow::Language language;
  const std::vector<CatalogItem>* items;
  std::function<void(ExecutorMessage)> feed;
};

void start_open_access(LaunchContext ctx, std::string access_id, std::string workspace, Logon logon,
                       LogonUsed used, uint64_t launch_seq);

// The next report line, or none at the end of the output, on a read failure or on a line
// that is not UTF-8. A line that is no report gives the empty reply.
std::optional<session_launch::Reply> read_next_reply(session_launch::OutputReader& reader);

}  // namespace tarnhollow::catalog::runtime
