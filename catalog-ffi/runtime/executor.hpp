// The executor of one catalog: the thread that owns the state, runs the state machine, carries
// out its effects (starting job threads for everything that waits on the network or a program)
// and sends the observer one snapshot per message.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "catalog-core/messages.hpp"
#include "catalog-ffi/catalog.hpp"
#include "catalog-ffi/runtime/queue.hpp"
#include "core/config.hpp"

namespace tarnhollow::catalog::runtime {

inline constexpr std::string_view kLogTarget = "tarnhollow_catalog_ffi::runtime";

namespace exec {
struct Core {
  CatalogMessage message;
};
// A service job's result with the token its renewal obtained, if any.
struct JobResult {
  std::optional<SecretString> token;
  CatalogMessage message;
};
struct RestoreFinished {
  struct SignedIn {
    SecretString token;
  };
  struct NotSignedIn {};
  struct Failed {
    std::string text;
  };
  std::variant<SignedIn, NotSignedIn, Failed> value;
};
// The access token on success, the error text on failure.
struct LoginFinished {
  bool failed = false;
  SecretString text;
};
struct LogoutFinished {
  std::optional<std::string> error;
};
struct Tick {};
struct Shutdown {};
}  // namespace exec

using ExecutorMessage =
    std::variant<exec::Core, exec::JobResult, exec::RestoreFinished, exec::LoginFinished,
                 exec::LogoutFinished, exec::Tick, exec::Shutdown>;
using Queue = Channel<ExecutorMessage>;
using Sender = Queue::Sender;

// Builds the state (persisted parts, status Loading, a start-up link applied), starts the
// executor and the ticker, and returns a sending end. On failure the observer has been
// released (or will be, by an executor that was already running).
Result<Sender> start_executor(const Config& config, std::filesystem::path session_program,
                              Observer observer, std::optional<std::string> link);

// The message an action stands for; none for a link that does not parse.
std::optional<CatalogMessage> action_message(Action action);

}  // namespace tarnhollow::catalog::runtime

namespace tarnhollow::catalog::runtime {
// What a Catalog holds: its sending end.
class CatalogSender {
 public:
  explicit CatalogSender(Sender s) : sender(std::move(s)) {}
  Sender sender;
};
}  // namespace tarnhollow::catalog::runtime
