// The named failure kinds of the service client. Each travels inside an `Error` (built with
// `to_error`), keeps its kind when callers add context, and is recognised with
// `error.kind<ApiError>()`, `error.is<Denied>()` and so on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/state.hpp"

namespace tarnhollow {

// The sign-in state.
enum class IdentityError { NotLoggedIn, Expired };

// A JSON request that the service refused, with the error code of its body.
struct ApiError {
  uint16_t status = 0;
  std::string code;
};

// The device's agent cannot run commands; the service may name the minimum agent version.
struct ExecutionUnsupported {
  std::optional<std::string> min_agent_version;
};

// The service keeps no saved credentials for the workspace.
struct NotConfigured {};

// An authorised read answered with 403 or 404.
struct Denied {};

// The text a person is shown.
std::string display(IdentityError e);
std::string display(const ApiError& e);
std::string display(const ExecutionUnsupported& e);
std::string display(const NotConfigured& e);
std::string display(const Denied& e);

// The kind's name followed by its fields, as records are written in a log.
std::string debug(IdentityError e);
std::string debug(const ApiError& e);
std::string debug(const ExecutionUnsupported& e);
std::string debug(const NotConfigured& e);
std::string debug(const Denied& e);

// What a person is shown of a failure, in `language`: the outermost text, except that a
// request that got no reply is told by its short text in that language, after the context
// lines that callers added (the HTTP library's own words are only logged).
std::string person_text(const Error& error, Language language);

// A failure of that kind with its display text.
Error to_error(IdentityError e);
Error to_error(ApiError e);
Error to_error(ExecutionUnsupported e);
Error to_error(NotConfigured e);
Error to_error(Denied e);

}  // namespace tarnhollow
