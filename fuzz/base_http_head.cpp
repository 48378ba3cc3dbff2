// The reply head as a server sends it, line by line: any status line and header lines are read
// or refused, never a crash; a status is at most three digits and every kept field is found
// again by its name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http.hpp"

namespace http = tarnhollow::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  http::Response response;
  size_t fields = 0;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end == std::string_view::npos ? head.size() : end + 1);
    head.remove_prefix(line.size());
    switch (http::read_head_line(line, response)) {
      case http::HeadLine::Refused:
        return 0;
      case http::HeadLine::Status:
        if (response.status > 999 || !response.headers.empty()) std::abort();
        fields = 0;
        break;
      case http::HeadLine::Field:
        if (++fields != response.headers.size()) std::abort();
        if (!response.header(response.headers.back().first)) std::abort();
        break;
      default:
        break;
    }
  }
  return 0;
}
