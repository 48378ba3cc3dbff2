#include "session-rdp/session/supervisor.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.hpp"

namespace tarnhollow::session_rdp {

namespace asio = boost::asio;
using namespace supervise;

namespace {
constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::session";
constexpr char CLOSED_TEXT[] = "a pessoa pediu o fim";
constexpr char CLOSED_DURING_TEXT[] = "a pessoa pediu o fim durante a reconexão";
}  // namespace

SupervisorStep ReconnectPolicy::start() {
  counter_ = 0;
  until_.reset();
  return Connect{true};
}

SupervisorStep ReconnectPolicy::on_session_end(const SessionEnd& end, bool has_saved_credential,
                                               Clock::time_point now) {
  until_.reset();
  if (std::holds_alternative<session_end::Reported>(end))
    return Stop{{}, false, false, /*report=*/false};
  if (std::holds_alternative<session_end::Closed>(end)) return Stop{CLOSED_TEXT, true};
  if (auto* e = std::get_if<session_end::Ended>(&end)) return Stop{e->reason, e->socket_closed};
  const auto& d = std::get<session_end::Dropped>(end);
  return drop(d.reason, d.lasted.seconds, has_saved_credential, now);
}

SupervisorStep ReconnectPolicy::drop(std::string reason, uint64_t lasted_seconds,
                                     bool has_saved_credential, Clock::time_point now) {
  // Without a saved credential there is nothing to reconnect with, whatever the count.
  if (!has_saved_credential)
    return Stop{fmt::format("queda sem credencial guardada: {}", reason), false, true};
  if (lasted_seconds >= uint64_t(RECONNECT_RESET_AFTER.count())) counter_ = 0;
  if (counter_ >= RECONNECT_ATTEMPTS)
    return Stop{fmt::format("reconexão esgotada; última queda: {}", reason), false};
  const std::chrono::seconds wait{int64_t{1} << counter_};
  counter_ += 1;
  until_ = now + wait;
  return Backoff{counter_, wait, *until_, std::move(reason)};
}

SupervisorStep ReconnectPolicy::on_command(const SessionCommand& command) {
  if (std::holds_alternative<command::Close>(command)) return on_close();
  // Anything else is read and dropped; the wait goes on with the same end.
  if (!until_) return Reissue{};
  return KeepWaiting{*until_};
}

SupervisorStep ReconnectPolicy::on_close() {
  until_.reset();
  return Stop{CLOSED_DURING_TEXT, true};
}

SupervisorStep ReconnectPolicy::on_time(Clock::time_point now) {
  if (until_ && now < *until_) return KeepWaiting{*until_};
  until_.reset();
  return Reissue{};
}

SupervisorStep ReconnectPolicy::on_reissue(Result<ReissuedToken> token, ConnectionParams& params,
                                           bool has_saved_credential, Clock::time_point now) {
  if (token && !token->credential) token = fail(Error("a api não entregou a credencial guardada"));
  if (!token)
    return drop(fmt::format("reconexão: token novo não emitido: {}", token.error().chain()), 0,
                has_saved_credential, now);
  // Only what identifies the connection is taken; the first token's shell, printing and file
  // transfer settings stay.
  params.token = std::move(token->token);
  params.proxy_address = std::move(token->proxy_address);
  params.credential = std::move(*token->credential);
  return Connect{false};
}

namespace {

using namespace asio::experimental::awaitable_operators;

// The reissue's result handed from its worker thread to the session task. When the task
// stops waiting (the window closed), the worker finishes on its own and its result is dropped.
struct ReissueSlot {
  std::mutex lock;
  bool abandoned = false;
  std::optional<Result<ReissuedToken>> result;
  std::shared_ptr<asio::steady_timer> signal;
};

asio::awaitable<Result<ReissuedToken>> run_reissue(std::shared_ptr<ReissueSlot> slot,
                                                   std::function<Result<ReissuedToken>()> reissue) {
  auto ex = co_await asio::this_coro::executor;
  slot->signal = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // Detached: the supervisor must not wait for a reissue it no longer needs.
  std::thread([slot, reissue = std::move(reissue), ex] {
    Result<ReissuedToken> r = fail(Error("o pedido de token novo parou"));
    try {
      r = reissue();
    } catch (...) {
      // A worker that stopped abnormally counts as a failed reissue.
    }
    std::lock_guard guard(slot->lock);
    if (slot->abandoned) return;
    slot->result = std::move(r);
    asio::post(ex, [slot] {
      std::lock_guard g(slot->lock);
      if (slot->signal) slot->signal->cancel();
    });
  }).detach();
  for (;;) {
    {
      std::lock_guard guard(slot->lock);
      if (slot->result) co_return std::move(*slot->result);
    }
    boost::system::error_code ec;
    co_await slot->signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<void> supervise_session(ConnectionParams& params, std::shared_ptr<EventProxy> proxy,
                                        CommandReceiver commands, SupervisorDeps deps) {
  auto ex = co_await asio::this_coro::executor;
  ReconnectPolicy policy;
  std::minstd_rand coin(std::random_device{}());
  SupervisorStep step = policy.start();
  for (;;) {
    if (auto* c = std::get_if<Connect>(&step)) {
      auto end = co_await deps.connect(c->first_connection, commands);
      step = policy.on_session_end(end, deps.has_saved_credential(), Clock::now());
    } else if (auto* b = std::get_if<Backoff>(&step)) {
      log::info(LOG_TARGET, fmt::format("queda de transporte: {}", b->last_drop),
                {{"tentativa", std::to_string(b->attempt)}});
      (void)proxy->post(event::Reconnecting{b->attempt});
      step = KeepWaiting{b->until};
    } else if (auto* w = std::get_if<KeepWaiting>(&step)) {
      asio::steady_timer timer(ex, w->until);
      // Either order when both are ready, so neither wins for ever.
      bool command_first = coin() & 1;
      bool commands_ready = false;
      if (command_first) {
        auto got =
            co_await (commands.ready() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        commands_ready = got.index() == 0;
      } else {
        auto got =
            co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || commands.ready());
        commands_ready = got.index() == 1;
      }
      if (!commands_ready) {
        step = policy.on_time(Clock::now());
      } else if (auto c = commands.try_recv()) {
        step = policy.on_command(*c);
      } else if (commands.ended()) {
        step = policy.on_close();
      }
    } else if (std::holds_alternative<Reissue>(step)) {
      auto slot = std::make_shared<ReissueSlot>();
      bool closed = false;
      auto got = co_await (run_reissue(slot, deps.reissue) || recv_close_command(commands));
      if (got.index() == 1) closed = true;
      {
        // The timer belongs to this thread's runtime: it must not outlive it in the worker.
        std::lock_guard guard(slot->lock);
        slot->abandoned = true;
        slot->signal.reset();
      }
      if (closed) {
        step = policy.on_close();
      } else {
        step = policy.on_reissue(std::move(std::get<0>(got)), params, deps.has_saved_credential(),
                                 Clock::now());
      }
    } else {
      auto& s = std::get<Stop>(step);
      if (s.credential_required && deps.reply_credential_required) deps.reply_credential_required();
      if (s.report) {
        log::info(LOG_TARGET, fmt::format("sessão encerrada: {}", s.text),
                  {{"clean", s.clean ? "true" : "false"}});
        (void)proxy->post(event::SessionEnded{s.clean, s.text});
      }
      co_return;
    }
  }
}

}  // namespace tarnhollow::session_rdp
