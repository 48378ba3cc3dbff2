// Formats crossing the clipboard by name: which names cross each way, under which ids and
// names, within which bounds, and the "HTML Format" header both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session-rdp/clipboard/named.hpp"

namespace tarnhollow::session_rdp::clipboard {
namespace {

namespace cl = rdp::cliprdr;
using C = Conversion;

// Copies byte for byte, so zeros survive when the caller builds the string with an explicit
// length; a plain literal converts only up to its first zero.
std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string text(const std::vector<uint8_t>& b) {
  return {b.begin(), b.end()};
}

// Ids run upward from first and each name carries its own number, so no entry is dropped as a
// repeated name and whatever is left out comes from the count bound alone. numbered(3) gives
// app/x-0 to app/x-2 under 0xC000 to 0xC002.
std::vector<cl::Format> numbered(size_t n, uint32_t first = 0xC000) {
  std::vector<cl::Format> out;
  for (size_t i = 0; i < n; ++i) out.push_back({first + uint32_t(i), "app/x-" + std::to_string(i)});
  return out;
}

// Compares whole lists, so order matters: names that cross keep the server's order and ids, and
// the text/html and text/rtf aliases follow them, each reusing the id of the channel name it
// converts from. left_out counts names that are implausible or past the bound; bookkeeping names,
// file lists and repeats are dropped without adding to it.
TEST(ClipboardNamed, ServerFormatsOfferedByName) {
  // The longest name still accepted; the same case holds one a byte longer, which is counted as
  // left out.
  const std::string at_bound(MAX_FORMAT_NAME_BYTES, 'n');
  // One short of the bound, so the "HTML Format" added next fills the last place. Its text/html
  // alias would be one entry too many, and is therefore counted instead of offered.
  auto full = numbered(MAX_NAMED_FORMATS - 1);
  full.push_back({0xCF00, "HTML Format"});
  struct Case {
    const char* name;
    std::vector<cl::Format> server;
    std::vector<NamedFormat> offered;  // empty with `count`: only the count is checked
    size_t left_out;
    size_t count = 0;
  };
  // Registered formats start at 0xC000, so 0xBFFF is the nearest id that must not cross by name.
  // Of the fifteen names in the plausibility case only the one exactly at the length bound and
  // "Olá ✓" pass, which leaves 13 counted.
  const Case cases[] = {
      {"the usual names of a remote desktop",
       {{13, ""}, {0xC004, "Rich Text Format"}, {0xC00A, "HTML Format"}, {0xC0B0, "Custom"}},
       {{"Rich Text Format", 0xC004, "Rich Text Format", C::Same},
        {"HTML Format", 0xC00A, "HTML Format", C::Same},
        {"Custom", 0xC0B0, "Custom", C::Same},
        {"text/html", 0xC00A, "HTML Format", C::Html},
        {"text/rtf", 0xC004, "Rich Text Format", C::Rtf}},
       0},
      {"a server that names text/html itself gets no alias",
       {{0xC001, "text/html"}, {0xC002, "HTML Format"}},
       {{"text/html", 0xC001, "text/html", C::Same},
        {"HTML Format", 0xC002, "HTML Format", C::Same}},
       0},
      {"bookkeeping, mapped and file list names stay out, silently",
       {{0xC001, "TARGETS"},
        {0xC002, "UTF8_STRING"},
        {0xC003, "image/png"},
        {0xC004, "text/plain;charset=utf-8"},
        {0xC005, "FileGroupDescriptor"},
        {0xC006, "FileContents"},
        {0xC007, "text/uri-list"},
        {0xC008, "MULTIPLE"}},
       {},
       0},
      {"file managers' file lists and cut marks stay out, in any letter case",
       {{0xC001, "x-special/gnome-copied-files"},
        {0xC002, "x-special/mate-copied-files"},
        {0xC003, "x-special/KDE-copied-files"},
        {0xC004, "X-Special/Nautilus-Clipboard"},
        {0xC005, "application/x-kde-cutselection"},
        {0xC006, "application/x-kde4-urilist"},
        {0xC007, "application/vnd.portal.files"},
        {0xC008, "Custom"}},
       {{"Custom", 0xC008, "Custom", C::Same}},
       0},
      {"predefined ids with names do not cross by name",
       {{13, "CF_UNICODETEXT"}, {2, "Bitmap"}, {0xBFFF, "below the range"}},
       {},
       0},
      {"names that are not plausible are counted",
       {{0xC001, "tab\there"},
        {0xC002, "bad \xEF\xBF\xBD unit"},  // what an unpaired surrogate becomes
        {0xC003, "\xC3"},                   // cut UTF-8
        {0xC004, std::string(MAX_FORMAT_NAME_BYTES + 1, 'n')},
        {0xC005, "del\x7F"},
        {0xC006, at_bound},
        {0xC007, "Olá ✓"},
        {0xC008, "non\xEF\xBF\xBEcharacter"},   // U+FFFE
        {0xC009, "non\xEF\xBF\xBF"},            // U+FFFF
        {0xC00A, "\xEF\xB7\x90x"},              // U+FDD0
        {0xC00B, "plane\xF0\x9F\xBF\xBF"},      // U+1FFFF
        {0xC00C, "fdp.exe\xE2\x80\xAEtxt"},     // U+202E, right-to-left override
        {0xC00D, "\xE2\x81\xA6isolate"},        // U+2066
        {0xC00E, "mark\xE2\x80\x8F"},           // U+200F
        {0xC00F, "\xEF\xB7\xAF\xEF\xB7\xB0"}},  // U+FDEF is one, U+FDF0 is not
       {{at_bound, 0xC006, at_bound, C::Same}, {"Olá ✓", 0xC007, "Olá ✓", C::Same}},
       13},
      {"the same name twice is offered once",
       {{0xC001, "Custom"}, {0xC002, "Custom"}},
       {{"Custom", 0xC001, "Custom", C::Same}},
       0},
      {"past the count bound", numbered(MAX_NAMED_FORMATS + 6), {}, 6, MAX_NAMED_FORMATS},
      {"an alias past the count bound is counted", full, {}, 1, MAX_NAMED_FORMATS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = remote_named_formats(c.server);
    // A nonzero count stands in for a list too long to write out, as with the bound plus 6
    // numbered formats: the bound's worth is offered and 6 are left out.
    if (c.count)
      EXPECT_EQ(got.formats.size(), c.count);
    else
      EXPECT_EQ(got.formats, c.offered);
    // Checked for both kinds of case, because a list of the right entries does not show whether
    // the dropped ones were counted.
    EXPECT_EQ(got.left_out, c.left_out);
  }
}

// The other direction: targets of the local owner become names with ids given out here, from
// 0xC100 up. An alias such as "HTML Format" gets an id of its own, while in the server's direction
// it shares the id of its source.
TEST(ClipboardNamed, LocalTargetsAnnouncedByName) {
  std::vector<std::string> many;
  // Names of this shape are private to a program and stay local without being counted. The
  // expected 300 - MAX_LOCAL_TARGETS is therefore only the part of the list beyond the targets
  // looked at.
  for (size_t i = 0; i < 300; ++i) many.push_back("app/x-" + std::to_string(i));
  // Fills every place that is looked at with a bookkeeping name, which adds nothing to the count,
  // so the single late target alone explains the expected 1.
  std::vector<std::string> beyond(MAX_LOCAL_TARGETS, "TARGETS");
  beyond.push_back("app/x-late");
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::vector<NamedFormat> announced;
    size_t left_out;
    size_t count = 0;
  };
  // Ids go to announced entries only, without gaps: image/jpeg stands fifth in its list and still
  // gets 0xC100, then text/csv gets 0xC101. A target that is dropped, counted or not, uses up no
  // id.
  const Case cases[] = {
      {"a plain text owner", {"TARGETS", "UTF8_STRING", "TIMESTAMP"}, {}, 0},
      {"a browser's copy: its private targets stay local",
       {"TIMESTAMP", "TARGETS", "MULTIPLE", "SAVE_TARGETS", "text/html", "text/_moz_htmlcontext",
        "text/x-moz-url-priv", "text/_moz_htmlinfo", "UTF8_STRING", "COMPOUND_TEXT",
        "text/plain;charset=utf-8", "text/plain", "image/png", "DELETE"},
       {{"text/html", 0xC100, "text/html", C::Same}, {"text/html", 0xC101, "HTML Format", C::Html}},
       0},
      {"a password manager's hint and programs' own formats stay local",
       {"x-kde-passwordManagerHint", "application/x-qt-image", "chromium/x-web-custom-data",
        "application/x-openoffice-embed-source-xml", "image/jpeg", "text/csv", "image/svg+xml"},
       {{"image/jpeg", 0xC100, "image/jpeg", C::Same},
        {"text/csv", 0xC101, "text/csv", C::Same},
        {"image/svg+xml", 0xC102, "image/svg+xml", C::Same}},
       0},
      {"RTF gains its usual name",
       {"text/rtf"},
       {{"text/rtf", 0xC100, "text/rtf", C::Same},
        {"text/rtf", 0xC101, "Rich Text Format", C::Rtf}},
       0},
      {"an owner offering the channel name itself gets no alias",
       {"HTML Format", "text/html"},
       {{"HTML Format", 0xC100, "HTML Format", C::Same},
        {"text/html", 0xC101, "text/html", C::Same}},
       0},
      {"file list names are never announced",
       {"FileGroupDescriptorW", "FileContents", "x-special/gnome-copied-files",
        "x-special/KDE-copied-files", "application/x-kde-cutselection"},
       {},
       0},
      {"an atom without a name and bad names are counted",
       {"", "a\nb", std::string(MAX_FORMAT_NAME_BYTES + 1, 'x'), "text/rtf\xE2\x80\xAE",
        "image/gif"},
       {{"image/gif", 0xC100, "image/gif", C::Same}},
       4},
      {"past the targets looked at", many, {}, 300 - MAX_LOCAL_TARGETS},
      {"a target past the ones looked at is counted", beyond, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = local_named_formats(c.targets);
    if (c.count) {
      ASSERT_EQ(got.formats.size(), c.count);
      EXPECT_EQ(got.formats.back().format_id, FIRST_LOCAL_NAMED_ID + c.count - 1);
    } else {
      // Compares target, id, channel name and conversion together, so a right name under a shifted
      // id also fails.
      EXPECT_EQ(got.formats, c.announced);
    }
    EXPECT_EQ(got.left_out, c.left_out);
    // The other side asks for data by id alone, so a named format sharing an id with the file list
    // or file contents format could not be told apart from it.
    for (const auto& f : got.formats) {
      EXPECT_GE(f.format_id, 0xC000u);
      EXPECT_NE(f.format_id, cl::CliprdrClient::FILE_GROUP_DESCRIPTOR_ID);
      EXPECT_NE(f.format_id, cl::CliprdrClient::FILE_CONTENTS_ID);
    }
  }
}

// The match is exact apart from one final zero or line feed: "secret\0" and "secret\n" count,
// while another letter case, a leading space or a longer word such as "secretive" does not.
TEST(ClipboardNamed, SecretHintMarksOnlySecret) {
  const struct {
    // A std::string, not a char pointer, so that the seven-byte value keeps its final zero.
    std::string value;
    bool secret;
  } cases[] = {
      {"secret", true},     {std::string("secret\0", 7), true},
      {"secret\n", true},   {"Secret", false},
      {"secretive", false}, {"", false},
      {"public", false},    {" secret", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_copy_hint(bytes(c.value)), c.secret) << c.value;
}

// The number after "Key:" in the header.
size_t field(const std::vector<uint8_t>& data, const std::string& key) {
  const std::string s = text(data);
  // Takes the first match. The header comes before the document, so an "EndHTML:1" inside the
  // document, as one case has, is not read in place of the header's own.
  const size_t at = s.find(key + ":");
  EXPECT_NE(at, std::string::npos) << key;
  // Ten characters are the width of the written offsets; stoul stops sooner at a character that is
  // no digit. A missing key has already failed the expectation above, and the 0 only lets the test
  // go on.
  return at == std::string::npos ? 0 : std::stoul(s.substr(at + key.size() + 1, 10));
}

// Each case is converted, its offsets are read back and used to cut the fragment out, and the
// result is then parsed again, so writer and reader must agree on where the document lies.
TEST(ClipboardNamed, HtmlGainsHeaderWithExactOffsets) {
  // The length is given because every other byte is zero: two bytes of byte order mark and nine
  // UTF-16 units make 20.
  const std::string utf16_html("\xFF\xFE<\0i\0>\0\xE7\0\xE3\0<\0/\0i\0>\0", 20);
  struct Case {
    const char* name;
    std::string html;
    std::string document;  // between StartHTML and EndHTML
    std::string fragment;  // between StartFragment and EndFragment
  };
  // Offsets count UTF-8 bytes, not characters. In the first case the document starts at 105, the
  // opening tags with their line end take 14 and the marker 20, so the fragment starts at 139; its
  // 12 characters are 16 bytes, so it ends at 155.
  const Case cases[] = {
      {"a bare fragment is wrapped", "<b>ção ✓</b>",
       "<html><body>\r\n<!--StartFragment--><b>ção ✓</b><!--EndFragment-->\r\n</body>\r\n</html>",
       "<b>ção ✓</b>"},
      {"a document marks its body", "<HTML><Body class=\"x\">text <i>é</i></BODY></HTML>",
       "<HTML><Body class=\"x\"><!--StartFragment-->text <i>é</i><!--EndFragment--></BODY></HTML>",
       "text <i>é</i>"},
      {"markers already there are kept",
       "<html><body><!--StartFragment-->a<!--EndFragment--></body></html>",
       "<html><body><!--StartFragment-->a<!--EndFragment--></body></html>", "a"},
      {"UTF-16 with its byte order mark becomes UTF-8", utf16_html,
       "<html><body>\r\n<!--StartFragment--><i>çã</i><!--EndFragment-->\r\n</body>\r\n</html>",
       "<i>çã</i>"},
      {"a UTF-8 byte order mark and a final zero are dropped", "\xEF\xBB\xBF<p>x</p>",
       "<html><body>\r\n<!--StartFragment--><p>x</p><!--EndFragment-->\r\n</body>\r\n</html>",
       "<p>x</p>"},
      {"a document starting with a line feed", "\n<html><body>x</body></html>",
       "\n<html><body><!--StartFragment-->x<!--EndFragment--></body></html>", "x"},
      {"a document starting with a header's line", "SourceURL:a\nEndHTML:1\n<body>x</body>",
       "SourceURL:a\nEndHTML:1\n<body><!--StartFragment-->x<!--EndFragment--></body>", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = bytes(c.html);
    // Gives the case with the UTF-8 mark the final zero its name speaks of, which a plain literal
    // would lose on its way into the string.
    if (c.html.starts_with("\xEF\xBB\xBF")) input.push_back(0);
    const auto data = cf_html_from_html(input);
    // The header has a fixed length because its numbers are padded to ten digits: its five lines
    // take 13, 22, 20, 26 and 24 bytes, which makes 105 whatever the offsets are.
    ASSERT_TRUE(text(data).starts_with("Version:0.9\r\nStartHTML:0000000105\r\n")) << text(data);
    EXPECT_EQ(field(data, "StartHTML"), 105u);
    // The end offset is exactly the size of the data, so nothing, not even a final zero, follows
    // the document.
    EXPECT_EQ(field(data, "EndHTML"), data.size());
    const size_t s = field(data, "StartFragment"), e = field(data, "EndFragment");
    // Both bounds must hold before the cut below: substr throws on a start past the end, and e - s
    // would wrap around if the two were swapped.
    ASSERT_LE(s, e);
    ASSERT_LE(e, data.size());
    EXPECT_EQ(text(data).substr(s, e - s), c.fragment);
    // What comes back is the document between StartHTML and EndHTML, with the wrapper and markers
    // that were added, not the bare input.
    const auto back = html_from_cf_html(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(text(*back), c.document);
  }
}

// Reads headers written by others, with eight-digit offsets or -1 and with either line ending. A
// header that cannot be used gives no value at all, not an empty document.
TEST(ClipboardNamed, HtmlHeaderReadOrRefused) {
  // Written the way a remote desktop's programs write it (offsets counted by hand).
  const std::string body = "<html><body><!--StartFragment-->hi<!--EndFragment--></body></html>";
  const std::string header =
      "Version:0.9\r\nStartHTML:00000097\r\nEndHTML:00000163\r\nStartFragment:00000129\r\n"
      "EndFragment:00000131\r\n";
  // Offsets counted by hand are worth checking: 13, 20, 18, 24 and 22 bytes of header make 97, and
  // 66 bytes of body make 163. Several cases below repeat a header of this same length.
  ASSERT_EQ(header.size(), 97u);
  ASSERT_EQ(header.size() + body.size(), 163u);
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> html;
  };
  // With -1 for the document the fragment offsets decide: that header is 85 bytes and the comment
  // after it 8, so "hi" lies from 93 to 95. An end past the data is pulled back to the data's end,
  // but a start inside the header or after the end is refused.
  const Case cases[] = {
      {"whole document", header + body, body},
      {"a final zero, counted by the end offset", header + body + std::string(1, '\0'), body},
      {"no document offsets: the fragment",
       "Version:1.0\r\nStartHTML:-1\r\nEndHTML:-1\r\nStartFragment:00000093\r\n"
       "EndFragment:00000095\r\n<!--x-->hi",
       "hi"},
      {"an end offset past the data is cut at its end",
       "Version:0.9\r\nStartHTML:00000097\r\nEndHTML:00009999\r\nStartFragment:00000097\r\n"
       "EndFragment:00000097\r\n<p>",
       "<p>"},
      {"a line feed before the document",
       "Version:0.9\r\nStartHTML:00000097\r\nEndHTML:00000164\r\nStartFragment:00000130\r\n"
       "EndFragment:00000132\r\n\n" +
           body,
       "\n" + body},
      {"a UTF-8 byte order mark before the document",
       "Version:0.9\r\nStartHTML:00000097\r\nEndHTML:00000166\r\nStartFragment:00000132\r\n"
       "EndFragment:00000134\r\n\xEF\xBB\xBF" +
           body,
       "\xEF\xBB\xBF" + body},
      {"a source line among the header lines, lines ended by line feeds",
       "Version:0.9\nStartHTML:00000112\nEndHTML:00000121\nSourceURL:http://x/\n"
       "StartFragment:00000116\nEndFragment:00000117\n\n<p>a</p>",
       "\n<p>a</p>"},
      {"no header", "<html><body>x</body></html>", std::nullopt},
      {"start after end", "Version:0.9\r\nStartHTML:00000060\r\nEndHTML:00000055\r\n<html></html>",
       std::nullopt},
      {"start inside the header",
       "Version:0.9\r\nStartHTML:00000002\r\nEndHTML:00000050\r\n<html></html>", std::nullopt},
      {"a key inside a line is not a key",
       "Version:0.9\r\nXStartHTML:00000052\r\nXEndHTML:0000060\r\n<html></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = html_from_cf_html(bytes(c.data));
    // Must stop the test on a mismatch, since c.html is dereferenced below whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.html.has_value());
    if (got) {
      EXPECT_EQ(text(*got), *c.html);
    }
  }
  // The other conversions: RTF loses its final zeros on the way out, the rest crosses as is.
  EXPECT_EQ(target_bytes(C::Rtf, bytes(std::string("{\\rtf1 x}\0\0", 11))), bytes("{\\rtf1 x}"));
  EXPECT_EQ(channel_bytes(C::Rtf, bytes("{\\rtf1 x}")), bytes("{\\rtf1 x}"));
  // A zero in the middle, kept by the explicit length, shows that C::Same neither cuts at a zero
  // nor trims.
  const auto raw = bytes(std::string("a\0b", 3));
  EXPECT_EQ(target_bytes(C::Same, raw), raw);
  EXPECT_EQ(channel_bytes(C::Same, raw), raw);
}

}  // namespace
}  // namespace tarnhollow::session_rdp::clipboard
