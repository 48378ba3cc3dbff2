#include <csignal>
#include <cstdio>

#include "cli/entry.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Most commands load the saved login; the whole run is kept out of core files.
  if (auto kept = tarnhollow::platform::keep_out_of_core_dumps(); !kept) {
    std::fprintf(stderr, "tarnhollow: %s\n", kept.error().message().c_str());
    return 1;
  }
  return tarnhollow::cli::cli_main(argc, argv);
}
