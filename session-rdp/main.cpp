#include <csignal>

#include "base/log.hpp"
#include "session-rdp/src/startup/reply.hpp"
#include "session-rdp/src/startup/session_main.hpp"

namespace {

// Stands where the session window goes until that window is part of the program: the start
// is complete, but there is nothing to show it in.
class NoWindow final : public tarnhollow::session_rdp::WindowRunner {
 public:
  uint8_t run_window(tarnhollow::session_rdp::SessionStart) override {
    const std::string message = "sem janela: a janela da sessão não está disponível";
    tarnhollow::log::error(tarnhollow::session_rdp::kLogTarget, message);
    tarnhollow::session_rdp::Reply reply;
    reply.logon = "error";
    reply.message = message;
    tarnhollow::session_rdp::print_json_line(reply);
    return 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The command-line launcher reads one report line and exits; later lines go nowhere.
  std::signal(SIGPIPE, SIG_IGN);
  NoWindow window;
  return tarnhollow::session_rdp::session_main(argc, argv, window);
}
