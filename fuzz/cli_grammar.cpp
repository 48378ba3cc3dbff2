// The command line of `tarnhollow`, as a shell hands it over: arguments separated by NUL
// bytes. The parser ends with a command line or an exit code, never a crash.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/grammar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"tarnhollow"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (words.size() < 64) words.push_back(std::move(word));
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  std::ostringstream out, err;
  (void)tarnhollow::cli::parse_command_line(static_cast<int>(words.size()), argv.data(), out, err);
  return 0;
}
