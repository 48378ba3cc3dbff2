// Clipboard formats that cross as bytes, by their names: the server's registered formats are
// offered on the X selection under targets of the same names, and the local owner's public
// targets are announced to the server as registered formats. Two well-known pairs also cross
// under each other's names: "HTML Format" (with its offsets header) and text/html, "Rich Text
// Format" and text/rtf. No X calls here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rdp/cliprdr.hpp"

namespace tarnhollow::session_rdp::clipboard {

// At most this many named formats are offered or announced for one copy (aliases included).
inline constexpr size_t MAX_NAMED_FORMATS = 64;
// A name longer than this many bytes of UTF-8 does not cross.
inline constexpr size_t MAX_FORMAT_NAME_BYTES = 128;
// Of a local owner's target list only this many targets are looked at.
inline constexpr size_t MAX_LOCAL_TARGETS = 256;
// Ids of the local named formats: in the registered range, clear of the file list's own ids.
inline constexpr uint32_t FIRST_LOCAL_NAMED_ID = 0xC100;

// How the bytes change between the channel's form and the X target's form.
enum class Conversion {
  Same,
  Html,  // channel: "HTML Format" with its offsets header; target: the HTML document
  Rtf,   // channel: "Rich Text Format", maybe ending in zero bytes; target: the RTF alone
};

// One format crossing by name.
struct NamedFormat {
  std::string target;  // the X target
  uint32_t format_id = 0;
  std::string format;  // the channel's format name
  Conversion conversion = Conversion::Same;
  bool operator==(const NamedFormat&) const = default;
};

struct NamedFormats {
  std::vector<NamedFormat> formats;
  size_t left_out = 0;  // names refused: implausible, or past the count bound
};

// A name that can cross: UTF-8 of 1 to MAX_FORMAT_NAME_BYTES bytes without control characters,
// replacement characters (what a name that was not valid UTF-16 turned into), noncharacters or
// direction controls.
bool plausible_format_name(std::string_view name);
// The X bookkeeping targets, the text, image and file targets mapped by other means, the file
// lists and cut or copy marks of file managers, and the channel's file list formats: never
// crossing by name.
bool reserved_format_name(std::string_view name);
// The local targets the server may read by name: public formats that any program can paste
// (formatted text, tables, pictures). A program's private and internal targets stay local.
bool public_local_target(std::string_view name);
// The value of a local copy's "x-kde-passwordManagerHint" target: true when it marks the copy
// secret (a password), which is then offered as text only.
inline constexpr std::string_view SECRET_HINT_TARGET = "x-kde-passwordManagerHint";
bool secret_copy_hint(std::span<const uint8_t> value);

// The server's formats offered locally: its registered formats with plausible names that are
// not reserved, in its order, and the X names of the well-known ones.
NamedFormats remote_named_formats(std::span<const rdp::cliprdr::Format> formats);
// The local owner's public targets announced to the server, with ids from FIRST_LOCAL_NAMED_ID
// on, and the channel names of the well-known ones.
NamedFormats local_named_formats(std::span<const std::string> targets);

// The channel's bytes as the X target holds them; nothing when they cannot be read as such.
std::optional<std::vector<uint8_t>> target_bytes(Conversion c, std::span<const uint8_t> channel);
// The X target's bytes as the channel carries them.
std::vector<uint8_t> channel_bytes(Conversion c, std::span<const uint8_t> target);

// "HTML Format" data from an HTML document (UTF-8, or UTF-16 with its byte order mark), and
// the document back from such data (what lies between StartHTML and EndHTML, else between
// StartFragment and EndFragment).
std::vector<uint8_t> cf_html_from_html(std::span<const uint8_t> html);
std::optional<std::vector<uint8_t>> html_from_cf_html(std::span<const uint8_t> data);

}  // namespace tarnhollow::session_rdp::clipboard
