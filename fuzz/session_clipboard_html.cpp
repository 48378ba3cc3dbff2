// "HTML Format" both ways: any bytes read as the channel's data give a document or nothing;
// any document written gives data whose offsets point inside it, whose fragment lies within the
// document, and which the reader takes back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "session-rdp/clipboard/named.hpp"

namespace c = tarnhollow::session_rdp::clipboard;

namespace {

// The number after "Key:" in our own header.
std::optional<size_t> field(std::string_view data, std::string_view key) {
  const size_t at = data.find(key);
  if (at == std::string_view::npos || at + key.size() + 11 > data.size()) return std::nullopt;
  size_t v = 0;
  for (size_t i = at + key.size() + 1; i < at + key.size() + 11; ++i) {
    if (data[i] < '0' || data[i] > '9') return std::nullopt;
    v = v * 10 + size_t(data[i] - '0');
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (const auto html = c::html_from_cf_html(in)) {
    if (html->size() > size) std::abort();
  }
  const auto written = c::cf_html_from_html(in);
  const std::string_view w(reinterpret_cast<const char*>(written.data()), written.size());
  const auto start = field(w, "StartHTML"), end = field(w, "EndHTML");
  const auto frag_start = field(w, "StartFragment"), frag_end = field(w, "EndFragment");
  if (!start || !end || !frag_start || !frag_end) std::abort();
  if (*end != w.size() || *start > *frag_start || *frag_start > *frag_end || *frag_end > *end)
    std::abort();
  const auto back = c::html_from_cf_html(written);
  if (!back || back->size() != *end - *start ||
      !std::equal(back->begin(), back->end(), written.begin() + long(*start)))
    std::abort();
  return 0;
}
