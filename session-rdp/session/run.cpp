#include "session-rdp/session/run.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <random>

#include "base/log.hpp"
#include "base/ws_dial.hpp"
#include "rdp/activation.hpp"
#include "rdp/active.hpp"
#include "rdp/errors.hpp"
#include "rdp/image.hpp"
#include "rdp/share.hpp"
#include "session-rdp/clipboard/channel.hpp"
#include "session-rdp/session/active_input.hpp"
#include "session-rdp/session/channels.hpp"
#include "session-rdp/session/gateway.hpp"

namespace tarnhollow::session_rdp {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::session";

// The sleeps lose most races they are in (every turn of the session loop cancels one): a
// cancelled wait ends quietly instead of throwing an exception for the race to catch.
asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  return sleep_until(Clock::now() + d);
}

void post_outcome(EventProxy& proxy, LogonOutcome outcome) {
  // A window that is gone no longer needs it.
  (void)proxy.post(event::Outcome{std::move(outcome)});
}

Lasted lasted_since(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return {uint64_t(ns / 1000000000), uint32_t(ns % 1000000000)};
}

uint64_t whole_seconds(std::chrono::milliseconds d) {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The session's own words for what the stack refused of the server.
Error in_session_words(Error e) {
  if (const auto* d = e.kind<rdp::DesktopTooLarge>())
    return Error(fmt::format("o servidor anunciou um desktop de {}x{}, acima do limite de {}x{}",
                             d->width, d->height, rdp::share::MAX_DESKTOP_SIDE,
                             rdp::share::MAX_DESKTOP_SIDE));
  return e;
}

// The server's refusals of an account that are not a wrong credential.
const char* account_refusal(uint32_t ntstatus) {
  switch (ntstatus) {
    case 0xC0000064:
      return "o servidor não conhece o usuário";
    case 0xC000006E:
      return "a conta tem restrições de logon no servidor";
    case 0xC000006F:
      return "a conta não pode entrar neste horário";
    case 0xC0000071:
      return "a senha da conta expirou";
    case 0xC0000072:
      return "a conta está desativada no servidor";
    case 0xC0000193:
      return "a conta expirou no servidor";
    case 0xC0000224:
      return "a senha da conta precisa ser trocada";
    case 0xC0000234:
      return "a conta está bloqueada no servidor";
    default:
      return nullptr;
  }
}

// Reads commands until a Close or the end of the queue, which set `closed`; keeps the last
// Resize, drops the rest. Commands are taken only when ready, so dropping this wait loses none.
asio::awaitable<void> watch_commands(CommandReceiver& commands,
                                     std::optional<command::Resize>* resize, bool& closed) {
  for (;;) {
    co_await commands.ready();
    while (auto c = commands.try_recv()) {
      if (std::holds_alternative<command::Close>(*c)) {
        closed = true;
        co_return;
      }
      if (resize)
        if (auto* r = std::get_if<command::Resize>(&*c)) *resize = *r;
    }
    if (commands.ended()) {
      closed = true;
      co_return;
    }
  }
}

}  // namespace

std::string connection_failure_words(const Error& error) {
  using rdp::ConnectionErrorKind;
  if (const auto* c = error.kind<rdp::ConnectionError>()) {
    switch (c->kind) {
      case ConnectionErrorKind::Io:
        return "a conexão com o servidor caiu durante o logon";
      case ConnectionErrorKind::Negotiation:
        return "o alvo recusou a negociação RDP";
      case ConnectionErrorKind::AccessDenied:
        return "o servidor negou o acesso";
      case ConnectionErrorKind::Credssp:
        if (const char* refusal = account_refusal(c->ntstatus)) return refusal;
        if (c->ntstatus != 0)
          return fmt::format("o servidor recusou a autenticação (código 0x{:08X})", c->ntstatus);
        return "a autenticação com o servidor falhou";
      case ConnectionErrorKind::General:
        return "o servidor não concluiu o logon";
    }
  }
  if (error.is<rdp::IoError>()) return "a conexão caiu antes do logon";
  if (error.is<rdp::PduError>()) return "a resposta recebida não segue o protocolo RDP";
  return error.chain();
}

std::string gateway_failure_words(const Error& error) {
  const auto* dial = error.kind<ws::DialFailure>();
  if (!dial) return error.chain();
  const std::string& innermost = error.texts().back();
  switch (dial->stage) {
    case ws::DialStage::NoHost:
      return "o endereço do gateway não tem host";
    case ws::DialStage::Scheme:
      return "o endereço do gateway não é ws nem wss";
    case ws::DialStage::Resolve:
      return "o nome do gateway não foi encontrado";
    case ws::DialStage::Connect:
      return "o gateway não aceitou a conexão";
    case ws::DialStage::TlsContext:
    case ws::DialStage::TlsName:
      return "não foi possível preparar a conexão segura com o gateway";
    case ws::DialStage::TlsHandshake:
      // With a cause, the gateway's certificate was not accepted.
      return error.texts().size() > 1 ? "o certificado do gateway não foi aceito"
                                      : "a conexão segura com o gateway falhou";
    case ws::DialStage::Upgrade:
      if (innermost.rfind("HTTP ", 0) == 0)
        return fmt::format("o gateway recusou a conexão ({})", innermost);
      return "o gateway recusou a conexão";
    case ws::DialStage::PlainRefused:
      break;
  }
  return error.chain();
}

asio::awaitable<void> recv_close_command(CommandReceiver& commands,
                                         std::optional<command::Resize>* resize) {
  bool closed = false;
  co_await watch_commands(commands, resize, closed);
}

asio::awaitable<SessionEnd> connect_and_run(ConnectionParams& params,
                                            std::shared_ptr<EventProxy> proxy,
                                            std::shared_ptr<RemoteFrame> frame,
                                            CommandReceiver& commands, bool first_connection,
                                            AttemptLimits limits, PrinterChannelFactory printer) {
  std::optional<command::Resize> pending_resize;
  bool close_requested = false;

  // Open the gateway, raced against a close from the window and the limit. A Resize sent
  // meanwhile is kept for the session, as one sent during the connection.
  bool closed_early = false;
  auto opened =
      co_await (watch_commands(commands, &pending_resize, closed_early) ||
                open_gateway_websocket(params.proxy_address) || sleep_for(limits.gateway));
  // A close wins over an opening that completed at the same time.
  if (opened.index() == 0 || closed_early) {
    if (first_connection) {
      post_outcome(*proxy, {LogonOutcome::Failed{"a janela foi fechada antes de abrir a conexão"}});
      co_return session_end::Reported{};
    }
    co_return session_end::Closed{};
  }
  std::optional<Error> gateway_error;
  if (opened.index() == 2)
    gateway_error =
        Error(fmt::format("o gateway não respondeu em {} s", whole_seconds(limits.gateway)));
  else if (!std::get<1>(opened))
    gateway_error = std::get<1>(opened).error();
  if (gateway_error) {
    const std::string words = gateway_failure_words(*gateway_error);
    if (words != gateway_error->chain())
      log::info(LOG_TARGET, "não foi possível abrir a conexão com o gateway: " + words,
                {{"detalhe", gateway_error->chain()}});
    std::string message = "não foi possível abrir a conexão com o gateway: " + words;
    if (first_connection) {
      post_outcome(*proxy, {LogonOutcome::Failed{message}});
      co_return session_end::Reported{};
    }
    co_return session_end::Dropped{std::move(message), {}};
  }
  Framed transport = std::move(*std::get<1>(opened));

  // The gateway is open: the printer channel is made for this connection.
  close_requested = false;
  log::info(LOG_TARGET, "impressão", {{"printing", params.printing ? "true" : "false"}});
  std::unique_ptr<rdp::svc::StaticChannel> printer_channel;
  if (params.printing && printer) printer_channel = printer(proxy);

  // Connect and log on, raced against the window's commands and the limit.
  auto connected = co_await (connect_session(std::move(printer_channel), params, transport) ||
                             watch_commands(commands, &pending_resize, close_requested) ||
                             sleep_for(limits.logon));
  // The password has done its work, whatever the outcome.
  params.credential.password.clear();

  std::optional<Error> error;
  if (connected.index() == 1) {
    error = Error("a janela foi fechada antes do logon");
  } else if (connected.index() == 2) {
    error = Error(fmt::format("o alvo não concluiu o logon em {} s", whole_seconds(limits.logon)));
  } else if (!std::get<0>(connected)) {
    error = in_session_words(std::get<0>(connected).error());
  }

  // A failed logon: a rejected credential, the first connection's failure or a drop.
  if (error) {
    (void)co_await transport.shutdown();
    if (rdp::is_rejected_credential(*error)) {
      post_outcome(*proxy, {LogonOutcome::Rejected{}});
      co_return session_end::Reported{};
    }
    const std::string words = connection_failure_words(*error);
    if (words != error->chain())
      log::info(LOG_TARGET, "falha na conexão: " + words, {{"detalhe", error->chain()}});
    std::string message = "falha na conexão: " + words;
    if (first_connection) {
      post_outcome(*proxy, {LogonOutcome::Failed{message}});
      co_return session_end::Reported{};
    }
    if (close_requested) co_return session_end::Closed{};
    co_return session_end::Dropped{std::move(message), {}};
  }

  // Accepted: run the active session.
  if (first_connection) post_outcome(*proxy, {LogonOutcome::Accepted{}});
  rdp::ConnectionResult connection = std::move(*std::get<0>(connected));
  const auto started = Clock::now();
  auto ended = co_await run_active_session(connection, transport, *proxy, *frame, commands,
                                           pending_resize, close_requested, limits);

  // The end of the attempt: shut the transport down and give the server a moment for its last
  // PDU.
  connection = {};
  auto shut = co_await transport.shutdown();
  const bool socket_closed = bool(shut);
  (void)co_await (transport.read_pdu() || sleep_for(limits.last_pdu));
  if (close_requested) co_return session_end::Closed{};
  const char* closed_text = socket_closed ? "true" : "false";
  if (!ended)
    co_return session_end::Dropped{fmt::format("erro na sessão: {}; close do WebSocket: {}",
                                               ended.error().chain(), closed_text),
                                   lasted_since(started)};
  co_return session_end::Ended{fmt::format("{}; close do WebSocket: {}", *ended, closed_text),
                               socket_closed};
}

namespace {

// The close limit passed while the loop waited on the server inside a step.
struct CloseExpired {};
constexpr char CLOSE_EXPIRED_TEXT[] = "o servidor não encerrou a sessão a tempo";
constexpr char CONNECTION_DROPPED_TEXT[] = "a conexão com o servidor caiu";

// What the loop puts in place of the frame's own memory at a time: under a millisecond even
// where the first touch of a page is slow, so that the window waits for the frame no longer.
constexpr size_t FRAME_PREPARE_STEP = size_t{256} * 1024;

struct ActiveState {
  const AttemptLimits& limits;
  Framed& transport;
  EventProxy& proxy;
  RemoteFrame& frame;
  CommandReceiver& commands;
  std::optional<command::Resize>& pending_resize;
  bool& close_requested;
  rdp::ActiveStage stage;
  // The server's input capability flags, from the last capability exchange.
  uint16_t input_flags = 0;
  // Set by the window's close request: the limit for the server to end the session.
  std::optional<Clock::time_point> close_deadline;
  // The close was read while the loop waited inside a step (a write, a reactivation); the
  // server is asked to end the session once the step is over.
  bool shutdown_pending = false;
  // Commands read inside a step, handled after it in their order.
  std::deque<SessionCommand> deferred;
  // The frame's own memory has pages still to be put in place: the loop does it a step at a
  // time whenever nothing else is ready, so that the session answers the server meanwhile.
  bool preparing_frame = false;
};

void note_close(ActiveState& s) {
  s.close_requested = true;
  s.shutdown_pending = true;
  if (!s.close_deadline) s.close_deadline = Clock::now() + s.limits.close;
}

// Completes once the close limit has passed. Until a close is requested it reads the commands,
// so that a close is noticed while the loop waits on the server: a Close (or the end of the
// queue) starts the close, a Resize replaces the pending one and the rest waits in `deferred`.
asio::awaitable<void> close_limit(ActiveState& s) {
  for (;;) {
    if (s.close_deadline) {
      co_await sleep_until(*s.close_deadline);
      co_return;
    }
    co_await s.commands.ready();
    while (!s.close_deadline) {
      auto c = s.commands.try_recv();
      if (!c) {
        if (s.commands.ended()) note_close(s);
        break;
      }
      if (std::holds_alternative<command::Close>(*c))
        note_close(s);
      else if (auto* r = std::get_if<command::Resize>(&*c))
        s.pending_resize = *r;
      else
        s.deferred.push_back(std::move(*c));
    }
  }
}

Error close_expired() {
  return Error::of(CloseExpired{}, CLOSE_EXPIRED_TEXT);
}

// A PDU's bitmaps are decoded straight into the frame, under its lock, so that the window
// never sees its buffer change hands halfway through a rectangle.
Result<std::vector<rdp::ActiveOutput>> process_pdu(ActiveState& s, const Pdu& pdu) {
  std::lock_guard guard(s.frame.lock);
  // Only a PDU with bitmaps asks for the frame, which then has all its memory put in place:
  // the rest are answered while the frame is still being prepared.
  auto frame_image = [&s] { return s.frame.image(); };
  return s.stage.process(pdu.kind, pdu.bytes, rdp::ImageSource::deferred(frame_image));
}

// Marks a changed rectangle of the frame; tells the window when the list of dirty rectangles
// was empty before.
void publish(ActiveState& s, rdp::Rect rect) {
  bool was_empty = false;
  {
    std::lock_guard guard(s.frame.lock);
    was_empty = s.frame.dirty.empty();
    s.frame.dirty.push_back(rect);
  }
  if (was_empty) (void)s.proxy.post(event::FrameReady{});
}

asio::awaitable<Result<void>> write_frame(Framed& transport, std::span<const uint8_t> bytes) {
  auto w = co_await transport.write_all(bytes);
  if (!w) co_return fail(std::move(w).error());
  co_return co_await transport.flush();
}

// One frame to the server, bounded: by the write limit, and by the close limit once the window
// asks to close (also while this write waits).
asio::awaitable<Result<void>> send_frame(ActiveState& s, std::span<const uint8_t> bytes) {
  auto got =
      co_await (write_frame(s.transport, bytes) || close_limit(s) || sleep_for(s.limits.write));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  if (got.index() == 1) co_return fail(close_expired());
  co_return fail(
      Error(fmt::format("o servidor não recebeu os dados em {} s", whole_seconds(s.limits.write))));
}

// Runs the capability exchange again after Deactivate All, then adopts the new values. The
// server's own disconnection also starts with Deactivate All: when its ultimatum comes instead
// of a Demand Active, the result is the reason's text. The server's part is bounded like a
// connection, and a close request is noticed meanwhile.
asio::awaitable<Result<std::optional<std::string>>> reactivate(ActiveState& s) {
  const auto& c = s.stage.connection();
  rdp::ActivationSequence sequence(c.activation, c.io_channel, c.user_channel);
  const auto deadline = Clock::now() + s.limits.reactivation;
  auto too_late = [&] {
    return Error(fmt::format("o servidor não concluiu a reativação em {} s",
                             whole_seconds(s.limits.reactivation)));
  };
  while (!sequence.finalized()) {
    // Checked on every PDU too: a server that keeps sending other PDUs must not hold it open.
    if (s.close_deadline && Clock::now() >= *s.close_deadline) co_return fail(close_expired());
    if (Clock::now() >= deadline) co_return fail(too_late());
    auto pdu = s.transport.try_read_pdu();
    if (!pdu) co_return fail(std::move(pdu).error());
    if (!*pdu) {
      auto got = co_await (s.transport.readable() || close_limit(s) || sleep_until(deadline));
      if (got.index() == 1) co_return fail(close_expired());
      if (got.index() == 2) co_return fail(too_late());
      continue;
    }
    if (auto ended = s.stage.ended_while_reactivating((*pdu)->bytes)) co_return ended;
    auto out = sequence.step((*pdu)->bytes);
    if (!out) co_return fail(in_session_words(std::move(out).error()));
    if (!out->empty()) {
      auto w = co_await send_frame(s, *out);
      if (!w) co_return fail(std::move(w).error());
    }
  }
  const auto& demand = sequence.demand_active();
  size_t chunk = demand.vc_chunk_size.value_or(rdp::svc::DEFAULT_CHUNK_SIZE);
  if (!s.stage.reactivate(c.io_channel, c.user_channel, demand.share_id, c.server_pointer,
                          c.software_pointer, chunk))
    co_return fail(Error("tamanho de bloco dos canais estáticos inválido na reativação"));
  s.input_flags = demand.input_flags;
  report_desktop_size(s.frame, demand.desktop_width, demand.desktop_height, s.proxy);
  s.preparing_frame = true;
  co_return std::optional<std::string>{};
}

}  // namespace

asio::awaitable<Result<std::string>> run_active_session(
    const rdp::ConnectionResult& connection, Framed& transport, EventProxy& proxy,
    RemoteFrame& frame, CommandReceiver& commands, std::optional<command::Resize>& pending_resize,
    bool& close_requested, const AttemptLimits& limits) {
  ActiveState s{limits,
                transport,
                proxy,
                frame,
                commands,
                pending_resize,
                close_requested,
                rdp::ActiveStage(connection),
                connection.input_flags,
                std::nullopt,
                // The window asked to close while the connection completed.
                close_requested,
                {}};
  report_desktop_size(frame, connection.desktop_width, connection.desktop_height, proxy);
  s.preparing_frame = true;
  auto next_tick = Clock::now() + limits.tick;
  std::minstd_rand coin(std::random_device{}());

  // The close request: the server is asked to end the session and given a limit to do it.
  auto start_close = [&]() -> Result<std::vector<rdp::ActiveOutput>> {
    note_close(s);
    s.shutdown_pending = false;
    return s.stage.graceful_shutdown();
  };
  // One PDU, when a whole one is there.
  auto take_pdu = [&]() -> Result<std::vector<rdp::ActiveOutput>> {
    TH_TRY(auto pdu, transport.try_read_pdu());
    if (!pdu) return std::vector<rdp::ActiveOutput>{};
    return process_pdu(s, *pdu);
  };
  auto handle_command = [&](SessionCommand c) -> Result<std::vector<rdp::ActiveOutput>> {
    std::vector<rdp::ActiveOutput> out;
    if (std::holds_alternative<command::Close>(c)) {
      return start_close();
    } else if (auto* r = std::get_if<command::Resize>(&c)) {
      pending_resize = *r;
    } else if (auto* in = std::get_if<command::Input>(&c)) {
      auto events = for_server(std::move(in->events), s.input_flags);
      auto bytes = rdp::input::encode_fast_path_input(events);
      if (!bytes.empty()) out.push_back(rdp::output::SendFrame{std::move(bytes)});
    } else if (auto* cb = std::get_if<command::Clipboard>(&c); cb && cb->message) {
      if (auto f = clipboard::clipboard_on_message(s.stage, std::move(*cb->message)))
        out.push_back(rdp::output::SendFrame{std::move(*f)});
    }
    return out;
  };
  // The next command when one is queued; the close once the queue has ended.
  auto take_command = [&]() -> Result<std::vector<rdp::ActiveOutput>> {
    if (auto c = commands.try_recv()) return handle_command(std::move(*c));
    if (commands.ended()) return start_close();
    return std::vector<rdp::ActiveOutput>{};
  };
  // A step that ran into the close limit ends the loop like the close deadline itself. The
  // transport ending under the session is the server's end when it said why (error info),
  // else a drop, told in the session's words rather than the reader's.
  auto end_of = [&](Error e) -> Result<std::string> {
    if (e.is<CloseExpired>()) return std::string(CLOSE_EXPIRED_TEXT);
    const auto* io = e.kind<rdp::IoError>();
    if (io && io->kind == rdp::IoErrorKind::UnexpectedEof) {
      if (auto reason = s.stage.announced_end())
        return fmt::format("o servidor encerrou: {}", *reason);
      return fail(Error(CONNECTION_DROPPED_TEXT));
    }
    return fail(std::move(e));
  };

  // A busy screen sends PDUs back to back. Those already whole are taken without a race, up
  // to this many in a row, so that each costs no waits set up and torn down, and commands and
  // the tick still get their turn.
  constexpr int PDUS_IN_A_ROW = 16;
  int in_a_row = 0;

  for (bool first = true;; first = false) {
    Result<std::vector<rdp::ActiveOutput>> outputs = std::vector<rdp::ActiveOutput>{};
    bool taken = false;
    if (!first && !s.close_deadline && !s.shutdown_pending && in_a_row < PDUS_IN_A_ROW) {
      auto pdu = transport.try_read_pdu();
      if (!pdu) {
        outputs = fail(std::move(pdu).error());
        taken = true;
      } else if (*pdu) {
        outputs = process_pdu(s, **pdu);
        taken = true;
        ++in_a_row;
      }
    }
    if (!taken) in_a_row = 0;
    if (taken) {
      // Handled below like a PDU that won the race.
    } else if (s.shutdown_pending) {
      // A close noticed at the start or inside the last step.
      outputs = start_close();
    } else if (!s.close_deadline && !s.deferred.empty()) {
      // Commands read inside the last step come first, in their order.
      auto c = std::move(s.deferred.front());
      s.deferred.pop_front();
      outputs = handle_command(std::move(c));
    } else if (!s.close_deadline) {
      // The waits take nothing: what is ready is taken after the race, so nothing is lost to
      // the branch that did not win. The order alternates so that no branch is favoured.
      enum { Pdu, Command, Tick } branch;
      // While the frame is being prepared the wait ends at once when nothing is ready.
      const auto wake = s.preparing_frame ? Clock::now() : next_tick;
      if (coin() & 1) {
        auto got = co_await (transport.readable() || commands.ready() || sleep_until(wake));
        branch = got.index() == 0 ? Pdu : got.index() == 1 ? Command : Tick;
      } else {
        auto got = co_await (commands.ready() || transport.readable() || sleep_until(wake));
        branch = got.index() == 0 ? Command : got.index() == 1 ? Pdu : Tick;
      }
      if (branch == Pdu) {
        outputs = take_pdu();
      } else if (branch == Command) {
        outputs = take_command();
      } else {
        if (s.preparing_frame) {
          {
            std::lock_guard guard(s.frame.lock);
            s.preparing_frame = s.frame.prepare(FRAME_PREPARE_STEP);
          }
          // A wait that ends at once wins its race before a command is seen: the commands
          // are looked at here instead, and PDUs at the top of the loop.
          outputs = take_command();
        }
        if (outputs && Clock::now() >= next_tick) {
          next_tick = Clock::now() + limits.tick;
          if (auto f = clipboard::clipboard_sweep(s.stage))
            outputs->push_back(rdp::output::SendFrame{std::move(*f)});
        }
      }
    } else {
      auto got = co_await (transport.readable() || sleep_until(*s.close_deadline));
      if (got.index() == 1) co_return std::string(CLOSE_EXPIRED_TEXT);
      outputs = take_pdu();
    }
    if (!outputs) co_return end_of(std::move(outputs).error());

    // A pending resize waits until the display control channel is open and has told its
    // limits; it is tried again after every branch, so at the latest on the next tick.
    if (pending_resize && s.stage.connection().channels) {
      auto& set = *s.stage.connection().channels;
      size_t index = 0;
      DrdynvcChannel* dynamic = nullptr;
      for (size_t i = 0; i < set.size() && !dynamic; ++i)
        if (set.at(i).name() == "drdynvc") {
          index = i;
          dynamic = dynamic_cast<DrdynvcChannel*>(&set.at(i));
        }
      auto layout =
          dynamic ? rdp::disp::encode_monitor_layout(dynamic->client(), *dynamic->display_control(),
                                                     pending_resize->width, pending_resize->height,
                                                     pending_resize->scale, std::nullopt)
                  : std::nullopt;
      if (layout) {
        const auto w = std::to_string(pending_resize->width);
        const auto h = std::to_string(pending_resize->height);
        const auto sc = std::to_string(pending_resize->scale);
        log::info(LOG_TARGET, "MonitorLayout enviado",
                  {{"width", w}, {"height", h}, {"scale", sc}});
        if (!*layout) co_return fail(std::move(*layout).error());
        for (const auto& m : **layout)
          outputs->push_back(rdp::output::SendFrame{s.stage.channel_frames(index, m)});
        pending_resize.reset();
      }
    }

    for (auto& o : *outputs) {
      if (auto* f = std::get_if<rdp::output::SendFrame>(&o)) {
        auto w = co_await send_frame(s, f->bytes);
        if (!w) co_return end_of(std::move(w).error());
      } else if (auto* g = std::get_if<rdp::output::Graphics>(&o)) {
        publish(s, g->rect);
      } else if (std::holds_alternative<rdp::output::PointerDefault>(o)) {
        (void)proxy.post(event::PointerDefault{});
      } else if (std::holds_alternative<rdp::output::PointerHidden>(o)) {
        (void)proxy.post(event::PointerHidden{});
      } else if (auto* b = std::get_if<rdp::output::PointerBitmap>(&o)) {
        if (b->image) {
          auto image = std::make_shared<PointerImage>();
          image->rgba = b->image->rgba;
          image->width = b->image->width;
          image->height = b->image->height;
          image->hotspot_x = b->image->hotspot_x;
          image->hotspot_y = b->image->hotspot_y;
          (void)proxy.post(event::PointerBitmap{std::move(image)});
        }
      } else if (auto* t = std::get_if<rdp::output::Terminate>(&o)) {
        co_return fmt::format("o servidor encerrou: {}", t->reason);
      } else if (std::holds_alternative<rdp::output::DeactivateAll>(o)) {
        auto r = co_await reactivate(s);
        if (!r) co_return end_of(std::move(r).error());
        if (*r) co_return fmt::format("o servidor encerrou: {}", **r);
      }
    }
  }
}

}  // namespace tarnhollow::session_rdp
