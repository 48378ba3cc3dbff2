#include "cli/entry.hpp"

#include <exception>
#include <iostream>

#include "base/http.hpp"
#include "base/log.hpp"
#include "cli/completion.hpp"
#include "cli/dispatch.hpp"
#include "cli/display.hpp"
#include "cli/grammar.hpp"
#include "cli/skill.hpp"
#include "core/chosen_language.hpp"
#include "core/errors.hpp"
#include "platform/data_dir.hpp"

namespace tarnhollow::cli {

namespace {

// Texts from the service or a session window may sit inside an error; they must not drive the
// terminal. Line breaks of the message itself stay.
std::string terminal_safe_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out += safe_text(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

int run(int argc, const char* const* argv) {
  ParseOutcome parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.cli) return parsed.exit_code;
  const Cli& cli = *parsed.cli;

  // skill and completion need neither the data folder nor the service, and leave no log.
  if (const auto* skill = std::get_if<SkillCommand>(&cli.command)) {
    if (!skill->action) {
      auto doc = skill_document();
      std::cout.write(doc.data(), static_cast<std::streamsize>(doc.size()));
      std::cout.flush();
      return 0;
    }
    auto installed = install_skill(std::cout);
    if (!installed) {
      std::cerr << installed.error().chain() << '\n';
      return kFailureExitCode;
    }
    return 0;
  }
  if (const auto* completion = std::get_if<CompletionCommand>(&cli.command)) {
    std::cout << generate_completion(completion->shell, command_tree(), "tarnhollow");
    std::cout.flush();
    return 0;
  }

  // Without a data folder or log file the command still runs, silently unlogged.
  if (auto dir = platform::ensure_data_dir()) log::init(*dir / "tarnhollow.log");

  auto result = dispatch_command(cli);
  if (result) return static_cast<int>(*result);
  log::error("tarnhollow_cli", result.error().chain());
  // A request that got no reply is told in the person's language; its detail is in the log.
  std::string line = result.error().is<http::Failure>()
                         ? person_text(result.error(), i18n::chosen_language())
                         : result.error().chain();
  std::cerr << terminal_safe_lines(line) << '\n';
  std::cerr.flush();
  return kFailureExitCode;
}

}  // namespace

int cli_main(int argc, const char* const* argv) {
  // Failures are values; an exception here is a fault of the program, still reported as one
  // line and the failure code.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "erro inesperado: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "erro inesperado\n";
  }
  return kFailureExitCode;
}

}  // namespace tarnhollow::cli
