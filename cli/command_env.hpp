// What a command uses of the world around it: its output streams, standard input, the
// terminal for prompts, the saved login and the session window program. The program fills it
// with the real ones; tests put their own in.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "cli/prompt.hpp"
#include "core/config.hpp"
#include "core/records.hpp"

namespace tarnhollow::cli {

struct CommandEnv {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  int stdin_fd = 0;
  // Whether standard input is an interactive terminal (the console flag).
  bool stdin_is_terminal = false;
  prompt::Terminal terminal;
  // A fresh access token of the saved login.
  std::function<Result<SecretString>(const Config&)> access_token;
  // The saved login handed to the session window program; none when nobody is signed in.
  std::function<Result<std::optional<identity::Stored>>()> saved_login;
  // The session window program next to this one.
  std::function<Result<std::filesystem::path>()> session_program;
};

// The real streams, standard input, the terminal and the saved login.
CommandEnv process_env();

}  // namespace tarnhollow::cli
