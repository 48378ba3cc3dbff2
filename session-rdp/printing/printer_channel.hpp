// The device-redirection channel of a session that may print: the printer announced to the
// remote desktop, whose finished jobs are posted to the window as PrintJob events.
#pragma once

#include <memory>

#include "rdp/rdpdr_printer.hpp"
#include "rdp/svc.hpp"
#include "session-rdp/messages.hpp"

namespace tarnhollow::session_rdp {

class PrinterChannel final : public rdp::svc::StaticChannel {
 public:
  explicit PrinterChannel(std::shared_ptr<EventProxy> proxy) : proxy_(std::move(proxy)) {}
  std::string_view name() const override { return rdp::rdpdr::CHANNEL_NAME; }
  Result<std::vector<std::vector<uint8_t>>> process(std::span<const uint8_t> message) override;
  // A write request carrying up to 16 MiB is longer than the usual channel message limit.
  size_t max_message() const override { return rdp::rdpdr::MAX_CHANNEL_MESSAGE; }
  size_t oversized_head() const override { return rdp::rdpdr::OVERSIZED_HEAD; }
  Result<std::vector<std::vector<uint8_t>>> process_oversized(std::span<const uint8_t> head,
                                                              size_t length) override;

 private:
  Result<std::vector<std::vector<uint8_t>>> deliver(Result<rdp::rdpdr::Output> out);
  rdp::rdpdr::RdpdrChannel channel_;
  std::shared_ptr<EventProxy> proxy_;
};

// Bytes of print jobs posted to the window and not yet printed or dropped: one count for the
// process, which the channel adds to its open jobs and the window takes back.
size_t queued_print_bytes();
void print_job_done(size_t bytes);

// What `connect_and_run` calls when the connection token allows printing.
std::unique_ptr<rdp::svc::StaticChannel> build_printer_channel(std::shared_ptr<EventProxy> proxy);

}  // namespace tarnhollow::session_rdp
