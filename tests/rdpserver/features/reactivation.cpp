// Desktop resize by reactivation: Deactivate All, then a new Demand Active with the new size.
//   command "resize W H"           reactivates with that desktop size
//   command "reactivate-chunk N"   reactivates with the virtual channel chunk size N in the
//                                  capabilities (same desktop size)
//   command "stall-reactivation"   sends Deactivate All and the Demand Active, then goes silent:
//                                  the client's Confirm Active is never read, the finalization
//                                  never comes
#include <freerdp/update.h>

#include <cstdio>
#include <string>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

class Reactivation : public Feature {
 public:
  std::string_view name() const override { return "reactivation"; }

  bool on_command(Peer& p, std::string_view line) override {
    const std::string text(line);
    unsigned a = 0, b = 0;
    if (std::sscanf(text.c_str(), "resize %u %u", &a, &b) == 2) {
      p.settings->DesktopWidth = a;
      p.settings->DesktopHeight = b;
      reactivate(p, "reactivating " + std::to_string(a) + "x" + std::to_string(b));
      return true;
    }
    if (std::sscanf(text.c_str(), "reactivate-chunk %u", &a) == 1) {
      p.settings->VirtualChannelChunkSize = a;
      reactivate(p, "reactivating chunk " + std::to_string(a));
      return true;
    }
    if (text == "stall-reactivation") {
      reactivate(p, "reactivating, then silent");
      // What the client must see goes out before the server stops.
      for (int i = 0; i < 200 && p.client->IsWriteBlocked(p.client); ++i)
        if (p.client->DrainOutputBuffer(p.client) < 0) break;
      p.stall();
      return true;
    }
    return false;
  }

  static void reactivate(Peer& p, const std::string& what) {
    p.record->line(what);
    if (!p.context->update->DesktopResize(p.context)) p.record->line("reactivation refused");
  }
};

}  // namespace

std::unique_ptr<Feature> make_reactivation_feature() {
  return std::make_unique<Reactivation>();
}

}  // namespace tarnhollow::test_rdp_server
