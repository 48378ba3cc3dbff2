// The client's input as the server receives it, one record line per event:
//   "input key CODE[ e0][ e1] down|up"     scan codes, CODE in two hex digits
//   "input mouse FLAGS X Y"                 pointer events, FLAGS in four hex digits
//   "input mousex FLAGS X Y"                extended (X1/X2) button events
//   "input unicode CODE down|up", "input sync FLAGS"
//   --input-no-hwheel   the input capability set does not announce the horizontal wheel
//   --input-no-mousex   nor the extended mouse buttons
#include <freerdp/input.h>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

// The input callbacks carry no user data; the server serves one client at a time.
Record* g_record = nullptr;

BOOL on_key(rdpInput*, UINT16 flags, UINT16 code) {
  g_record->linef("input key %02x%s%s %s", code & 0xFF, flags & KBD_FLAGS_EXTENDED ? " e0" : "",
                  flags & KBD_FLAGS_EXTENDED1 ? " e1" : "",
                  flags & KBD_FLAGS_RELEASE ? "up" : "down");
  return TRUE;
}

BOOL on_unicode(rdpInput*, UINT16 flags, UINT16 code) {
  g_record->linef("input unicode %04x %s", code, flags & KBD_FLAGS_RELEASE ? "up" : "down");
  return TRUE;
}

BOOL on_mouse(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
  g_record->linef("input mouse %04x %u %u", flags, x, y);
  return TRUE;
}

BOOL on_mousex(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
  g_record->linef("input mousex %04x %u %u", flags, x, y);
  return TRUE;
}

BOOL on_sync(rdpInput*, UINT32 flags) {
  g_record->linef("input sync %x", flags);
  return TRUE;
}

class Input : public Feature {
 public:
  std::string_view name() const override { return "input"; }
  void add_options(Options& o) override {
    o.flag("--input-no-hwheel", "announce no horizontal wheel in the input capabilities",
           &no_hwheel_);
    o.flag("--input-no-mousex", "announce no extended mouse buttons in the input capabilities",
           &no_mousex_);
  }
  bool start(Record& record, std::string&) override {
    g_record = &record;
    return true;
  }
  void on_configure(Peer& p) override {
    p.settings->HasHorizontalWheel = no_hwheel_ ? FALSE : TRUE;
    p.settings->HasExtendedMouseEvent = no_mousex_ ? FALSE : TRUE;
    auto* input = p.context->input;
    input->KeyboardEvent = on_key;
    input->UnicodeKeyboardEvent = on_unicode;
    input->MouseEvent = on_mouse;
    input->ExtendedMouseEvent = on_mousex;
    input->SynchronizeEvent = on_sync;
  }

 private:
  bool no_hwheel_ = false;
  bool no_mousex_ = false;
};

}  // namespace

std::unique_ptr<Feature> make_input_feature() {
  return std::make_unique<Input>();
}

}  // namespace tarnhollow::test_rdp_server
