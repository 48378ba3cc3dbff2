// The session window program's report line and what a launch came to: values only, so that the
// catalog core, which does no I/O, can take a launch's outcome as a message. Starting the
// program and reading its output are in core/session_launch.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/api_records.hpp"

namespace tarnhollow::session_launch {

// A report line of the session window program.
struct Reply {
  std::string logon;
  std::string message;
  std::optional<api::CredentialRef> credential;

  static const json::RecordType& json_type();
};

// The report line of `reply`, without its line feed: compact, keys in the order logon, message,
// credential, a message only when it is not empty and a credential only when there is one.
std::string write_reply(const Reply& reply);

// The report a line stands for; an unreadable line gives the empty reply.
Reply read_reply(std::string_view line);

struct LaunchOutcome {
  struct Connected {
    std::optional<api::CredentialRef> credential;
  };
  struct CredentialRejected {};
  struct CredentialNotFound {};
  struct CredentialRequired {};
  struct LaunchFailed {
    std::string message;
  };
  std::variant<Connected, CredentialRejected, CredentialNotFound, CredentialRequired, LaunchFailed>
      value;
};

}  // namespace tarnhollow::session_launch
