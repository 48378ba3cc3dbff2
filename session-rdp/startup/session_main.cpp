#include "session-rdp/startup/session_main.hpp"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <iostream>

#include "base/http.hpp"
#include "base/log.hpp"
#include "core/chosen_language.hpp"
#include "core/errors.hpp"
#include "platform/data_dir.hpp"
#include "session-rdp/chrome/keyboard_layout.hpp"
#include "session-rdp/startup/launch_request.hpp"
#include "session-rdp/startup/reply.hpp"
#include "session-rdp/startup/start_signals.hpp"

namespace tarnhollow::session_rdp {

ParsedArgs parse_args(int argc, const char* const* argv) {
  CLI::App app{"", "tarnhollow-session"};
  app.set_version_flag("");
  Args args;
  // Every option is required and taken once, so they are declared as one table.
  struct RequiredOption {
    const char* name;
    const char* value_name;
    const char* help;
    std::string* field;
  };
  const RequiredOption options[] = {
      {"--api-url", "API_URL", "", &args.api_url},
      {"--issuer", "ISSUER", "", &args.issuer},
      {"--workspace", "WORKSPACE", "", &args.workspace},
      {"--connection", "CONNECTION", "Id da conexão", &args.connection},
  };
  for (const RequiredOption& option : options) {
    app.add_option(option.name, *option.field, option.help)
        ->option_text(option.value_name)
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n\n" << app.help() << std::flush;
    return {std::nullopt, 2};
  }
  return {std::move(args), 0};
}

void init_logging() {
  auto dir = platform::ensure_data_dir();
  if (!dir) return;
  log::init(*dir / "tarnhollow.log");
}

Result<SessionStart> obtain_logon(const Args& args, int input_fd) {
  Opening opening;
  {
    WipedLineBuffer buffer;
    TH_TRY(opening, read_launch_request(input_fd, buffer));
  }
  return obtain_session_start(args.api_url, args.issuer, args.workspace, args.connection,
                              std::move(opening));
}

bool is_credential_not_found(const Error& error) {
  const ApiError* api = error.kind<ApiError>();
  return api != nullptr && error.texts().size() == 1 && api->code == "CREDENTIAL_NOT_FOUND";
}

uint8_t run_session(const Args& args, int input_fd, WindowRunner& window) {
  log::info(PROGRAM_LOG_TARGET, "sessão: conexão " + args.connection);
  // The keyboard layout is read from the display while the start talks to the service. Its
  // thread is made before the window's libraries load: a thread made while another thread
  // loads a library waits for that load to end.
  chrome::begin_keyboard_layout_read();
  window.prepare();
  auto start = obtain_logon(args, input_fd);
  if (start) return window.run_window(std::move(*start));
  start_signals::settle();
  const std::string chain = start.error().chain();
  log::error(PROGRAM_LOG_TARGET, chain);
  Reply reply;
  reply.logon = is_credential_not_found(start.error()) ? "credential_not_found" : "error";
  // A request that got no reply is told in the person's language; its detail is in the log.
  reply.message = start.error().is<http::Failure>()
                      ? person_text(start.error(), i18n::chosen_language())
                      : chain;
  print_json_line(reply);
  return 1;
}

uint8_t session_main(int argc, const char* const* argv, WindowRunner& window) {
  ParsedArgs parsed = parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_code;
  // Before any other thread exists: every thread of the start holds the close signals back.
  start_signals::Guard signals;
  init_logging();
  const uint8_t code = run_session(*parsed.args, STDIN_FILENO, window);
  // Reports what the log's limits left out before the file closes.
  log::shutdown();
  return code;
}

}  // namespace tarnhollow::session_rdp
