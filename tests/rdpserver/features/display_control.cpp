// Display control (the dynamic channel of monitor layouts): records every layout the client
// sends and, with --disp-follow, adopts the first monitor's size by a reactivation, as a real
// server does.
//   --disp          opens the channel once the dynamic channel manager is ready
//   --disp-follow   reactivates with the size of each layout
// Record lines: "disp caps sent", "disp layout MONITORS WxH scale S" (first monitor).
// A hostile order (control FIFO), with or without --disp, once the dynamic channel manager is
// ready:
//   disp flood N BYTES   opens N display control channels of their own (raw "drdynvc" PDUs,
//                        ids from 0x1000) and starts on each a message announced as 16 MiB of
//                        which only BYTES come; records "disp flood sent N BYTES"
#include <freerdp/channels/wtsvc.h>
#include <freerdp/server/disp.h>
#include <freerdp/update.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

class DisplayControl : public Feature {
 public:
  std::string_view name() const override { return "disp"; }
  void add_options(Options& o) override {
    o.flag("--disp", "open the display control channel", &enabled_);
    o.flag("--disp-follow", "reactivate with the size of each monitor layout", &follow_);
  }
  void on_configure(Peer& p) override {
    record_ = p.record;
    std::lock_guard guard(lock_);
    pending_.reset();
  }
  void on_dynamic_ready(Peer& p) override {
    if (!enabled_) return;
    context_ = disp_server_context_new(p.vcm);
    if (!context_) {
      p.record->line("disp context failed");
      return;
    }
    context_->custom = this;
    context_->rdpcontext = p.context;
    context_->MaxNumMonitors = 16;
    context_->MaxMonitorAreaFactorA = 8192;
    context_->MaxMonitorAreaFactorB = 8192;
    context_->DispMonitorLayout = on_layout;
    if (context_->Open(context_) != CHANNEL_RC_OK ||
        context_->DisplayControlCaps(context_) != CHANNEL_RC_OK) {
      p.record->line("disp open failed");
      return;
    }
    p.record->line("disp caps sent");
  }
  void on_tick(Peer& p) override {
    std::optional<std::pair<uint32_t, uint32_t>> size;
    {
      std::lock_guard guard(lock_);
      std::swap(size, pending_);
    }
    if (!size || !follow_) return;
    p.settings->DesktopWidth = size->first;
    p.settings->DesktopHeight = size->second;
    p.record->linef("reactivating %ux%u", size->first, size->second);
    p.context->update->DesktopResize(p.context);
  }
  bool on_command(Peer& p, std::string_view line) override {
    if (!line.starts_with("disp flood ")) return false;
    unsigned long channels = 0, bytes = 0;
    if (std::sscanf(std::string(line).c_str(), "disp flood %lu %lu", &channels, &bytes) != 2 ||
        channels > 1000 || bytes > kAnnounced)
      return false;
    flood(p, uint32_t(channels), uint32_t(bytes));
    return true;
  }
  void on_closed(Peer&) override {
    if (!context_) return;
    context_->Close(context_);
    disp_server_context_free(context_);
    context_ = nullptr;
  }

 private:
  static constexpr uint32_t kAnnounced = 16u << 20;

  // Raw PDUs on the "drdynvc" static channel, past the channel manager (which ignores the
  // client's answers for ids it did not open).
  void flood(Peer& p, uint32_t channels, uint32_t bytes) {
    const UINT16 id = WTSChannelGetId(p.client, "drdynvc");
    auto send = [&](const std::vector<uint8_t>& pdu) {
      return id != 0 && p.client->SendChannelData(p.client, id, pdu.data(), pdu.size());
    };
    auto u32 = [](std::vector<uint8_t>& b, uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    static const char kName[] = "Microsoft::Windows::RDS::DisplayControl";
    for (uint32_t c = 0; c < channels; ++c) {
      std::vector<uint8_t> create{0x10 | 0x02};  // Create, 4-byte channel id
      u32(create, 0x1000 + c);
      create.insert(create.end(), kName, kName + sizeof kName);
      if (!send(create)) return p.record->line("disp flood send failed");
    }
    // Each PDU at most 1600 bytes, as a server sends them.
    for (uint32_t c = 0; c < channels; ++c) {
      std::vector<uint8_t> first{0x20 | 0x08 | 0x02};  // Data First, 4-byte length and id
      u32(first, 0x1000 + c);
      u32(first, kAnnounced);
      uint32_t sent = std::min<uint32_t>(bytes, 1600 - uint32_t(first.size()));
      first.resize(first.size() + sent, 0x5A);
      if (!send(first)) return p.record->line("disp flood send failed");
      while (sent < bytes) {
        std::vector<uint8_t> more{0x30 | 0x02};  // Data, 4-byte id
        u32(more, 0x1000 + c);
        const uint32_t n = std::min<uint32_t>(bytes - sent, 1600 - uint32_t(more.size()));
        more.resize(more.size() + n, 0x5A);
        if (!send(more)) return p.record->line("disp flood send failed");
        sent += n;
      }
    }
    p.record->linef("disp flood sent %u %u", channels, bytes);
  }

  // On the channel's own thread.
  static UINT on_layout(DispServerContext* context, const DISPLAY_CONTROL_MONITOR_LAYOUT_PDU* pdu) {
    auto* self = static_cast<DisplayControl*>(context->custom);
    if (pdu->NumMonitors == 0 || !pdu->Monitors) {
      self->record_->line("disp layout 0");
      return CHANNEL_RC_OK;
    }
    const auto& m = pdu->Monitors[0];
    self->record_->linef("disp layout %u %ux%u scale %u", pdu->NumMonitors, m.Width, m.Height,
                         m.DesktopScaleFactor);
    std::lock_guard guard(self->lock_);
    self->pending_ = std::pair{m.Width, m.Height};
    return CHANNEL_RC_OK;
  }

  bool enabled_ = false, follow_ = false;
  Record* record_ = nullptr;
  DispServerContext* context_ = nullptr;
  std::mutex lock_;
  std::optional<std::pair<uint32_t, uint32_t>> pending_;
};

}  // namespace

std::unique_ptr<Feature> make_display_control_feature() {
  return std::make_unique<DisplayControl>();
}

}  // namespace tarnhollow::test_rdp_server
