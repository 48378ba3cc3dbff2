// The rules for formats crossing the clipboard by name, both ways: the server's format list
// (ids and names) and a local owner's target names. Never a crash; what is offered or announced
// is plausible, not reserved, within the count bound, under distinct names; what is announced
// to the server is a public format under an id of its own; the bytes conversions stay bounded.
//
// Input: names separated by a zero byte; the first byte of each is the server's id (low byte).
// The last part is also run through the byte conversions and the secret hint.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "rdp/cliprdr.hpp"
#include "session-rdp/clipboard/named.hpp"

namespace c = tarnhollow::session_rdp::clipboard;
namespace cl = tarnhollow::rdp::cliprdr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  std::vector<cl::Format> formats;
  size_t from = 0;
  for (size_t i = 0; i <= size && names.size() < 600; ++i) {
    if (i < size && data[i] != 0) continue;
    std::string part(reinterpret_cast<const char*>(data + from), i - from);
    from = i + 1;
    const uint32_t id = part.empty() ? 13 : 0xBF80 + uint8_t(part[0]);
    formats.push_back({id, part.empty() ? part : part.substr(1)});
    names.push_back(std::move(part));
  }

  const auto check = [](const c::NamedFormats& got) {
    if (got.formats.size() > c::MAX_NAMED_FORMATS) std::abort();
    std::set<std::string> seen;
    for (const auto& f : got.formats) {
      if (!c::plausible_format_name(f.target) || !c::plausible_format_name(f.format)) std::abort();
      if (c::reserved_format_name(f.target) || c::reserved_format_name(f.format)) std::abort();
      if (f.format_id < 0xC000) std::abort();
      if (!seen.insert(f.target + '\0' + f.format).second) std::abort();
    }
  };

  const auto remote = c::remote_named_formats(formats);
  check(remote);
  for (const auto& f : remote.formats)
    if (f.conversion == c::Conversion::Same && f.target != f.format) std::abort();

  const auto local = c::local_named_formats(names);
  check(local);
  std::set<uint32_t> ids;
  for (const auto& f : local.formats) {
    if (!c::public_local_target(f.target)) std::abort();
    if (f.format_id < c::FIRST_LOCAL_NAMED_ID || !ids.insert(f.format_id).second) std::abort();
    if (f.format_id == cl::CliprdrClient::FILE_GROUP_DESCRIPTOR_ID ||
        f.format_id == cl::CliprdrClient::FILE_CONTENTS_ID)
      std::abort();
  }

  const std::span<const uint8_t> last(data + std::min(from, size), size - std::min(from, size));
  (void)c::secret_copy_hint(last);
  const auto rtf = c::target_bytes(c::Conversion::Rtf, last);
  if (!rtf || rtf->size() > last.size()) std::abort();
  const auto same = c::target_bytes(c::Conversion::Same, last);
  if (!same || !std::equal(same->begin(), same->end(), last.begin(), last.end())) std::abort();
  // The header and its frame around the document: bounded by what came in.
  const auto html = c::channel_bytes(c::Conversion::Html, last);
  if (html.size() > 4 * last.size() + 256) std::abort();
  return 0;
}
