/*
 * Feeds device-redirection messages to the RDPDR channel and sorts what comes out: finished print
 * jobs are posted through the event proxy, other events go to the log, and reply messages return
 * to the caller. Both entry points first hand the channel the current count of queued job bytes,
 * then pass its output to one shared delivery step. That count is atomic and shared by the whole
 * process; delivery raises it and print_job_done lowers it.
 */
#include "session-rdp/printing/printer_channel.hpp"

#include <atomic>
#include <string>
#include <type_traits>
#include <variant>

#include "base/log.hpp"

namespace tarnhollow::session_rdp {

namespace {

constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::print";

std::atomic<size_t> g_queued{0};

void log_event(const rdp::rdpdr::Event& event) {
  using Reason = rdp::rdpdr::JobDiscarded::Reason;
  // Event types without a branch here are ignored without a log line.
  std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, rdp::rdpdr::DeviceReply>) {
          if (e.result == 0) {
            log::info(LOG_TARGET, "impressora Tarn Hollow aceita pela sessão");
          } else {
            const std::string result = std::to_string(e.result);
            log::warn(LOG_TARGET, "a sessão recusou a impressora Tarn Hollow",
                      {{"result", result}});
          }
        } else if constexpr (std::is_same_v<T, rdp::rdpdr::JobDiscarded>) {
          if (e.reason == Reason::JobTooLarge)
            log::warn(LOG_TARGET, "trabalho de impressão acima de 128 MiB: descartado");
          else if (e.reason == Reason::OpenJobsTooLarge)
            log::warn(LOG_TARGET, "trabalhos de impressão abertos acima de 256 MiB: descartado");
        } else if constexpr (std::is_same_v<T, rdp::rdpdr::LoggedOnDeferred>) {
          log::info(LOG_TARGET, "RDPDR: UserLoggedOn antes do ClientIdConfirm, adiado");
        }
      },
      event);
}

}  // namespace

size_t queued_print_bytes() {
  return g_queued.load();
}

void print_job_done(size_t bytes) {
  size_t now = g_queued.load();
  // A failed exchange reloads `now`, so the subtraction is worked out again from the fresh count.
  // It stops at zero because size_t would wrap: 5 queued less 8 gives 0.
  while (!g_queued.compare_exchange_weak(now, now >= bytes ? now - bytes : 0)) {
  }
}

// A channel error returns at once, before any event is handled.
Result<std::vector<std::vector<uint8_t>>> PrinterChannel::deliver(Result<rdp::rdpdr::Output> out) {
  if (!out) return fail(std::move(out).error());
  for (auto& event : out->events) {
    if (auto* job = std::get_if<rdp::rdpdr::PrintJob>(&event)) {
      const std::string bytes = std::to_string(job->data.size());
      log::info(LOG_TARGET, "trabalho de impressão recebido", {{"bytes", bytes}});
      // The job moves whole to the window; once the window is gone it is dropped. Until the
      // window has printed or dropped it, it counts against the open-jobs limit.
      const size_t size = job->data.size();
      // Counted before posting: if the receiver finished first, its subtraction would stop at zero
      // and this addition would then stay in the count.
      g_queued += size;
      if (!proxy_->post(event::PrintJob{std::move(job->data)})) print_job_done(size);
    } else {
      log_event(event);
    }
  }
  return std::move(out->messages);
}

Result<std::vector<std::vector<uint8_t>>> PrinterChannel::process(
    std::span<const uint8_t> message) {
  // Refreshed for each message, since jobs may have finished since the last one.
  channel_.printer().set_queued_bytes(g_queued.load());
  return deliver(channel_.process(message));
}

Result<std::vector<std::vector<uint8_t>>> PrinterChannel::process_oversized(
    std::span<const uint8_t> head, size_t length) {
  channel_.printer().set_queued_bytes(g_queued.load());
  return deliver(channel_.process_oversized(head, length));
}

std::unique_ptr<rdp::svc::StaticChannel> build_printer_channel(std::shared_ptr<EventProxy> proxy) {
  return std::make_unique<PrinterChannel>(std::move(proxy));
}

}  // namespace tarnhollow::session_rdp
