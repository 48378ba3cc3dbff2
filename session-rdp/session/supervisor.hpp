// The reconnect supervisor of a session window: runs connection attempts, and after a drop
// waits with an exponential backoff, gets a fresh connection token and tries again, until the
// person closes the window, the server ends the session or the attempts are used up.
//
// The decisions live in `ReconnectPolicy`, which does no I/O and reads no clock: it is told what
// happened and when, and answers with the next step. `supervise_session` carries the steps out
// on the session thread's runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "session-rdp/session/run.hpp"

namespace tarnhollow::session_rdp {

// A session that lasted this long before it dropped starts the attempts afresh.
inline constexpr std::chrono::seconds RECONNECT_RESET_AFTER{60};
// The reconnection attempts allowed in a row; the window's title counts them against it.
inline constexpr uint32_t RECONNECT_ATTEMPTS = 5;

// A connection token issued again for a reconnection.
struct ReissuedToken {
  SecretString token;
  std::string proxy_address;
  std::optional<Credential> credential;
};

namespace supervise {
using Clock = std::chrono::steady_clock;
// Run an attempt.
struct Connect {
  bool first_connection = false;
};
// Tell the window about attempt `attempt`, then wait until `until` while watching for a close.
struct Backoff {
  uint32_t attempt = 0;
  std::chrono::seconds wait{0};
  Clock::time_point until;
  std::string last_drop;
};
// The wait is over: ask for a fresh token while watching for a close.
struct Reissue {};
// Keep waiting until `until` (a command other than a close arrived).
struct KeepWaiting {
  Clock::time_point until;
};
// The end. `credential_required`: write that reply line first. `report`: log the end and post
// SessionEnded; false when the window already has the logon outcome.
struct Stop {
  std::string text;
  bool clean = false;
  bool credential_required = false;
  bool report = true;
};
}  // namespace supervise

using SupervisorStep = std::variant<supervise::Connect, supervise::Backoff, supervise::Reissue,
                                    supervise::KeepWaiting, supervise::Stop>;

class ReconnectPolicy {
 public:
  using Clock = supervise::Clock;

  // The first attempt.
  SupervisorStep start();
  // An attempt ended at `now`. `has_saved_credential` is asked at every drop.
  SupervisorStep on_session_end(const SessionEnd& end, bool has_saved_credential,
                                Clock::time_point now);
  // A command arrived during the backoff wait.
  SupervisorStep on_command(const SessionCommand& command);
  // The command queue ended (no sender left) during the wait or the reissue.
  SupervisorStep on_close();
  // Time passed during the backoff wait.
  SupervisorStep on_time(Clock::time_point now);
  // The reissue's result: the new token's address, token and credential replace those of
  // `params`; a failure, or a token without a credential, counts as a drop that lasted zero.
  SupervisorStep on_reissue(Result<ReissuedToken> token, ConnectionParams& params,
                            bool has_saved_credential, Clock::time_point now);

  uint32_t counter() const { return counter_; }

 private:
  SupervisorStep drop(std::string reason, uint64_t lasted_seconds, bool has_saved_credential,
                      Clock::time_point now);
  uint32_t counter_ = 0;
  std::optional<Clock::time_point> until_;
};

// What the supervisor needs from the rest of the program, so tests can stand in for it.
struct SupervisorDeps {
  // One attempt (connect_and_run), reading the window's commands from the supervisor's queue.
  std::function<boost::asio::awaitable<SessionEnd>(bool first_connection,
                                                   CommandReceiver& commands)>
      connect;
  // Whether the session has a saved credential id now.
  std::function<bool()> has_saved_credential;
  // A fresh connection token; blocks, so it runs on a worker thread.
  std::function<Result<ReissuedToken>()> reissue;
  // Writes the reply line telling the launcher that a credential is required.
  std::function<void()> reply_credential_required;
};

// Runs attempts until the session is over; posts Reconnecting and SessionEnded to the window,
// then closes the command queue (it owns the receiver) and drops what is still queued.
boost::asio::awaitable<void> supervise_session(ConnectionParams& params,
                                               std::shared_ptr<EventProxy> proxy,
                                               CommandReceiver commands, SupervisorDeps deps);

}  // namespace tarnhollow::session_rdp
