// `connect` of a desktop or application access: the session window program is started with
// the credential in use, or with one typed at the console, until it reports its first logon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/command_env.hpp"
#include "cli/resolve.hpp"
#include "core/api_records.hpp"
#include "core/session_launch.hpp"

namespace tarnhollow::cli {

// On "ok" it has written "Sessão aberta: {name}" and leaves the window running.
Result<uint32_t> open_desktop_access(const RequestContext& context, std::string_view workspace,
                                     const api::Access& access, const CommandEnv& env);

// Asks for "DOMAIN\user" (starting from `initial`), the password and, when the workspace keeps
// credentials, whether to keep (or, after a refusal, update) it.
Result<Logon> prompt_credential(const prompt::Terminal& terminal, std::string_view initial,
                                bool updating, bool store_available);

// Starts the session window program for one attempt and reads its first report line.
Result<session_launch::LaunchedSession> launch_session_program(
    const Config& config, std::string_view workspace, std::string_view id, const Logon& logon,
    const WindowIdentity& identity, const CommandEnv& env);

}  // namespace tarnhollow::cli
