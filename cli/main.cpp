#include <csignal>

#include "cli/entry.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return tarnhollow::cli::cli_main(argc, argv);
}
