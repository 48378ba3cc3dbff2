// Error info, the end of the session from the server's side, and Save Session Info.
//   command "error-info CODE"     a Set Error Info PDU with CODE (hex or decimal)
//   command "disconnect"          the server's disconnection: Deactivate All, Set Error Info
//                                 (the last code set) and the MCS Disconnect Provider Ultimatum
//   command "drop"                closes the socket without a word
//   command "save-session logon"  Save Session Info, logon (version 2: long form)
//   command "save-session cookie" Save Session Info, extended, with an auto-reconnect cookie
#include <freerdp/session.h>
#include <freerdp/update.h>

#include <cstdlib>
#include <string>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

class SessionEnd : public Feature {
 public:
  std::string_view name() const override { return "session-end"; }

  bool on_command(Peer& p, std::string_view line) override {
    const std::string text(line);
    if (text.rfind("error-info ", 0) == 0) {
      const auto code = uint32_t(std::strtoul(text.c_str() + 11, nullptr, 0));
      freerdp_set_error_info(p.context->rdp, code);
      const bool sent = freerdp_send_error_info(p.context->rdp);
      p.record->linef("error info 0x%08X %s", code, sent ? "sent" : "not sent");
      return true;
    }
    if (text == "disconnect") {
      p.record->line("disconnecting");
      p.close();
      return true;
    }
    if (text == "drop") {
      p.record->line("dropping");
      p.drop();
      return true;
    }
    if (text == "save-session logon") {
      char user[] = "alice", domain[] = "TESTDOMAIN";
      logon_info info{42, user, domain};
      const bool sent = p.context->update->SaveSessionInfo(p.context, INFO_TYPE_LOGON_LONG, &info);
      p.record->linef("save session logon %s", sent ? "sent" : "not sent");
      return true;
    }
    if (text == "save-session cookie") {
      logon_info_ex info{};
      info.haveCookie = TRUE;
      info.LogonId = 42;
      for (int i = 0; i < 16; ++i) info.ArcRandomBits[i] = uint8_t(0xA0 + i);
      const bool sent =
          p.context->update->SaveSessionInfo(p.context, INFO_TYPE_LOGON_EXTENDED_INF, &info);
      p.record->linef("save session cookie %s", sent ? "sent" : "not sent");
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Feature> make_session_end_feature() {
  return std::make_unique<SessionEnd>();
}

}  // namespace tarnhollow::test_rdp_server
