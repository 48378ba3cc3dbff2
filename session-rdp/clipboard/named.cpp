#include "session-rdp/clipboard/named.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "rdp/wire.hpp"

namespace tarnhollow::session_rdp::clipboard {

namespace {

constexpr std::string_view HTML_FORMAT = "HTML Format";
constexpr std::string_view HTML_TARGET = "text/html";
constexpr std::string_view RTF_FORMAT = "Rich Text Format";
constexpr std::string_view RTF_TARGET = "text/rtf";
constexpr uint32_t FIRST_REGISTERED_ID = 0xC000;

constexpr std::string_view START_MARK = "<!--StartFragment-->";
constexpr std::string_view END_MARK = "<!--EndFragment-->";
// The header with four ten-digit offsets: always this long.
constexpr size_t CF_HTML_HEADER = 105;

bool contains(const std::vector<NamedFormat>& list, std::string_view target) {
  return std::any_of(list.begin(), list.end(),
                     [&](const NamedFormat& f) { return f.target == target; });
}

// Next code point of valid UTF-8 at `i`, advancing it; nothing when the bytes are not.
std::optional<uint32_t> next_code_point(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + n >= s.size()) return std::nullopt;
  for (size_t k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  static constexpr std::array<uint32_t, 4> least{0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return std::nullopt;
  i += n + 1;
  return cp;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The value of "Key:digits" in the header part of CF_HTML data, with where its line ends;
// nothing when absent or not a non-negative number.
struct HeaderValue {
  size_t value = 0;
  size_t line_end = 0;  // after the line's terminator
};
std::optional<HeaderValue> header_value(std::string_view header, std::string_view key) {
  size_t at = 0;
  for (;;) {
    at = header.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    // The key starts a line.
    if (at == 0 || header[at - 1] == '\n' || header[at - 1] == '\r') break;
    at += key.size();
  }
  size_t i = at + key.size();
  if (i >= header.size() || header[i] != ':') return std::nullopt;
  ++i;
  size_t value = 0, digits = 0;
  while (i < header.size() && header[i] >= '0' && header[i] <= '9' && digits < 12) {
    value = value * 10 + size_t(header[i] - '0');
    ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  size_t end = header.find_first_of("\r\n", i);
  if (end == std::string_view::npos)
    end = header.size();
  else
    end += header.substr(end, 2) == "\r\n" ? 2 : 1;
  return HeaderValue{value, end};
}

// Where the header lines of CF_HTML data end: after the last line from the start that holds
// one of the description keys. The document may begin with anything, even a line feed.
size_t header_lines_end(std::string_view all) {
  static constexpr std::string_view keys[] = {"Version",       "StartHTML",   "EndHTML",
                                              "StartFragment", "EndFragment", "StartSelection",
                                              "EndSelection",  "SourceURL"};
  size_t at = 0;
  while (at < all.size()) {
    const size_t colon = all.find(':', at);
    if (colon == std::string_view::npos) break;
    if (std::find(std::begin(keys), std::end(keys), all.substr(at, colon - at)) == std::end(keys))
      break;
    const size_t eol = all.find_first_of("\r\n", colon);
    if (eol == std::string_view::npos) return all.size();
    at = eol + (all.substr(eol, 2) == "\r\n" ? 2 : 1);
  }
  return at;
}

}  // namespace

bool plausible_format_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_FORMAT_NAME_BYTES) return false;
  for (size_t i = 0; i < name.size();) {
    const auto cp = next_code_point(name, i);
    if (!cp) return false;
    if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0) || *cp == 0xFFFD) return false;
    // Noncharacters are never meant to be shown or exchanged.
    if ((*cp >= 0xFDD0 && *cp <= 0xFDEF) || (*cp & 0xFFFE) == 0xFFFE) return false;
    // Direction controls make a name read as another one.
    if (*cp == 0x061C || *cp == 0x200E || *cp == 0x200F || (*cp >= 0x202A && *cp <= 0x202E) ||
        (*cp >= 0x2066 && *cp <= 0x2069))
      return false;
  }
  return true;
}

bool reserved_format_name(std::string_view name) {
  static constexpr std::string_view reserved[] = {
      // X selection bookkeeping.
      "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INCR", "ATOM_PAIR",
      "INSERT_SELECTION", "INSERT_PROPERTY", "LENGTH",
      // Text, images and files, crossing by their own formats.
      "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain", "image/png", "image/bmp",
      "text/uri-list",
      // File lists and cut or copy marks of file managers: a file manager acts on them (moves or
      // copies the files named) when one pastes.
      "application/x-kde-cutselection", "application/x-kde4-urilist",
      "application/vnd.portal.files", "application/vnd.portal.filetransfer",
      // The channel's file list.
      "FileGroupDescriptorW", "FileGroupDescriptor", "FileContents", "FileNameW", "FileName"};
  if (std::find(std::begin(reserved), std::end(reserved), name) != std::end(reserved)) return true;
  // Every file manager's "x-special/...-copied-files" and the like, in any letter case.
  if (lower(name.substr(0, 10)) == "x-special/") return true;
  return name.starts_with("text/plain;");
}

bool public_local_target(std::string_view name) {
  static constexpr std::string_view allowed[] = {
      // Formatted text.
      "text/html", "text/rtf", "application/rtf", "text/richtext", "HTML Format",
      "Rich Text Format",
      // Tables as text.
      "text/csv", "text/tab-separated-values",
      // Pictures beyond the bitmap that crosses on its own.
      "image/jpeg", "image/gif", "image/tiff", "image/webp", "image/svg+xml"};
  return std::find(std::begin(allowed), std::end(allowed), name) != std::end(allowed);
}

bool secret_copy_hint(std::span<const uint8_t> value) {
  size_t n = value.size();
  while (n > 0 && (value[n - 1] == 0 || value[n - 1] == '\n')) --n;
  return std::string_view(reinterpret_cast<const char*>(value.data()), n) == "secret";
}

NamedFormats remote_named_formats(std::span<const rdp::cliprdr::Format> formats) {
  NamedFormats out;
  std::optional<uint32_t> html, rtf;
  for (const auto& f : formats) {
    // Predefined formats cross by their ids or not at all.
    if (f.id < FIRST_REGISTERED_ID || f.name.empty()) continue;
    if (!plausible_format_name(f.name)) {
      ++out.left_out;
      continue;
    }
    if (reserved_format_name(f.name) || contains(out.formats, f.name)) continue;
    if (out.formats.size() == MAX_NAMED_FORMATS) {
      ++out.left_out;
      continue;
    }
    out.formats.push_back({f.name, f.id, f.name, Conversion::Same});
    if (f.name == HTML_FORMAT) html = f.id;
    if (f.name == RTF_FORMAT) rtf = f.id;
  }
  // The usual X names, unless the server offers those names itself.
  const std::pair<std::optional<uint32_t>, NamedFormat> aliases[] = {
      {html, {std::string(HTML_TARGET), 0, std::string(HTML_FORMAT), Conversion::Html}},
      {rtf, {std::string(RTF_TARGET), 0, std::string(RTF_FORMAT), Conversion::Rtf}}};
  for (auto [id, alias] : aliases) {
    if (!id || contains(out.formats, alias.target)) continue;
    if (out.formats.size() == MAX_NAMED_FORMATS) {
      ++out.left_out;
      continue;
    }
    alias.format_id = *id;
    out.formats.push_back(std::move(alias));
  }
  return out;
}

NamedFormats local_named_formats(std::span<const std::string> targets) {
  NamedFormats out;
  const auto formats_named = [&](std::string_view name) {
    return std::any_of(out.formats.begin(), out.formats.end(),
                       [&](const NamedFormat& f) { return f.format == name; });
  };
  bool html = false, rtf = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& t = targets[i];
    if (i >= MAX_LOCAL_TARGETS || !plausible_format_name(t)) {
      ++out.left_out;
      continue;
    }
    if (reserved_format_name(t) || !public_local_target(t) || formats_named(t)) continue;
    if (out.formats.size() == MAX_NAMED_FORMATS) {
      ++out.left_out;
      continue;
    }
    out.formats.push_back(
        {t, FIRST_LOCAL_NAMED_ID + uint32_t(out.formats.size()), t, Conversion::Same});
    html = html || t == HTML_TARGET;
    rtf = rtf || t == RTF_TARGET;
  }
  const std::pair<bool, NamedFormat> aliases[] = {
      {html, {std::string(HTML_TARGET), 0, std::string(HTML_FORMAT), Conversion::Html}},
      {rtf, {std::string(RTF_TARGET), 0, std::string(RTF_FORMAT), Conversion::Rtf}}};
  for (auto [wanted, alias] : aliases) {
    if (!wanted || formats_named(alias.format)) continue;
    if (out.formats.size() == MAX_NAMED_FORMATS) {
      ++out.left_out;
      continue;
    }
    alias.format_id = FIRST_LOCAL_NAMED_ID + uint32_t(out.formats.size());
    out.formats.push_back(std::move(alias));
  }
  return out;
}

std::optional<std::vector<uint8_t>> target_bytes(Conversion c, std::span<const uint8_t> channel) {
  switch (c) {
    case Conversion::Html:
      return html_from_cf_html(channel);
    case Conversion::Rtf: {
      size_t n = channel.size();
      while (n > 0 && channel[n - 1] == 0) --n;
      return std::vector<uint8_t>(channel.begin(), channel.begin() + n);
    }
    case Conversion::Same:
      break;
  }
  return std::vector<uint8_t>(channel.begin(), channel.end());
}

std::vector<uint8_t> channel_bytes(Conversion c, std::span<const uint8_t> target) {
  if (c == Conversion::Html) return cf_html_from_html(target);
  return std::vector<uint8_t>(target.begin(), target.end());
}

std::vector<uint8_t> cf_html_from_html(std::span<const uint8_t> bytes) {
  std::string html;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    html = rdp::wire::from_utf16le(bytes.subspan(2));
  } else {
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
      bytes = bytes.subspan(3);
    html.assign(bytes.begin(), bytes.end());
  }
  while (!html.empty() && html.back() == '\0') html.pop_back();

  std::string body;
  size_t start = 0, end = 0;  // of the fragment, in `body`
  const size_t marked = html.find(START_MARK);
  const size_t marked_end =
      marked == std::string::npos ? std::string::npos : html.find(END_MARK, marked);
  const std::string low = lower(html);
  const size_t open = low.find("<body");
  const size_t open_end = open == std::string::npos ? std::string::npos : low.find('>', open);
  const size_t close = low.rfind("</body");
  if (marked_end != std::string::npos) {
    body = std::move(html);
    start = marked + START_MARK.size();
    end = marked_end;
  } else if (open_end != std::string::npos && close != std::string::npos && close > open_end) {
    body = html.substr(0, open_end + 1);
    body += START_MARK;
    start = body.size();
    body.append(html, open_end + 1, close - open_end - 1);
    end = body.size();
    body += END_MARK;
    body.append(html, close);
  } else {
    body = "<html><body>\r\n";
    body += START_MARK;
    start = body.size();
    body += html;
    end = body.size();
    body += END_MARK;
    body += "\r\n</body>\r\n</html>";
  }
  char header[CF_HTML_HEADER + 1];
  std::snprintf(header, sizeof header,
                "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\n"
                "EndFragment:%010zu\r\n",
                CF_HTML_HEADER, CF_HTML_HEADER + body.size(), CF_HTML_HEADER + start,
                CF_HTML_HEADER + end);
  std::vector<uint8_t> out(header, header + CF_HTML_HEADER);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<std::vector<uint8_t>> html_from_cf_html(std::span<const uint8_t> data) {
  size_t size = data.size();
  while (size > 0 && data[size - 1] == 0) --size;
  const std::string_view all(reinterpret_cast<const char*>(data.data()), size);
  const std::string_view header = all.substr(0, header_lines_end(all));
  // The offsets read, and the lines they sit on: no offset may point back into those lines,
  // while the document itself may begin with anything (a line feed, a byte order mark, even a
  // line that looks like a header's).
  const auto start_html = header_value(header, "StartHTML"),
             end_html = header_value(header, "EndHTML"),
             start_fragment = header_value(header, "StartFragment"),
             end_fragment = header_value(header, "EndFragment");
  size_t lines_end = 0;
  for (const auto& v : {start_html, end_html, start_fragment, end_fragment})
    if (v) lines_end = std::max(lines_end, v->line_end);
  const auto range =
      [&](const std::optional<HeaderValue>& s,
          const std::optional<HeaderValue>& e) -> std::optional<std::pair<size_t, size_t>> {
    if (!s || !e) return std::nullopt;
    // Some writers count a terminating zero in the end offset.
    const size_t end = std::min(e->value, all.size());
    if (s->value < lines_end || s->value > end) return std::nullopt;
    return std::make_pair(s->value, end);
  };
  auto r = range(start_html, end_html);
  if (!r) r = range(start_fragment, end_fragment);
  if (!r) return std::nullopt;
  return std::vector<uint8_t>(data.begin() + r->first, data.begin() + r->second);
}

}  // namespace tarnhollow::session_rdp::clipboard
