// Texts for the person at the console: names that come from the service made harmless for a
// terminal, and column padding by characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnhollow::cli {

// `text` with every control character (C0, DEL and C1) replaced by U+FFFD, so that a name from
// the service cannot move the cursor, clear the screen or retitle the window. Bytes that are
// not UTF-8 are replaced the same way.
std::string safe_text(std::string_view text);

// The number of Unicode code points of UTF-8 text (a stray byte counts as one).
size_t char_count(std::string_view text);

// `text` followed by spaces up to `width` characters; a longer text is kept whole.
std::string pad(std::string_view text, size_t width);

// Full Unicode default lower-casing of a UTF-8 text.
std::string lower_text(std::string_view text);

}  // namespace tarnhollow::cli
