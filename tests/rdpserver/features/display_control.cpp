// Display control (the dynamic channel of monitor layouts): records every layout the client
// sends and, with --disp-follow, adopts the first monitor's size by a reactivation, as a real
// server does.
//   --disp          opens the channel once the dynamic channel manager is ready
//   --disp-follow   reactivates with the size of each layout
// Record lines: "disp caps sent", "disp layout MONITORS WxH scale S" (first monitor).
#include <freerdp/server/disp.h>
#include <freerdp/update.h>

#include <optional>
#include <utility>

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
  void on_closed(Peer&) override {
    if (!context_) return;
    context_->Close(context_);
    disp_server_context_free(context_);
    context_ = nullptr;
  }

 private:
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
