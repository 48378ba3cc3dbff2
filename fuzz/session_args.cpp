// The session window program's command line, as any launcher may hand it over: arguments
// separated by NUL bytes. The reader ends with the four values or an exit code, never both
// and never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "session-rdp/startup/session_main.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"tarnhollow-session"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 32; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (words.size() < 32) words.push_back(std::move(word));
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  auto parsed = tarnhollow::session_rdp::parse_args(static_cast<int>(words.size()), argv.data());
  if (parsed.args && parsed.exit_code != 0) std::abort();
  return 0;
}
