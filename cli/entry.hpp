#pragma once

namespace tarnhollow::cli {

// The whole life of one `tarnhollow` process: parses the arguments (program path first), runs
// the command and returns the process exit code. Never fails.
int cli_main(int argc, const char* const* argv);

}  // namespace tarnhollow::cli
