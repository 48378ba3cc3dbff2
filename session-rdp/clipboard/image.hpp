// Images across the clipboard: the channel carries device-independent bitmaps (CF_DIB), the
// X11 side PNG. Both ways are bounded before anything is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnhollow::session_rdp::clipboard {

inline constexpr uint32_t CF_DIB = 8;
inline constexpr uint32_t CF_DIBV5 = 17;
// The widest and tallest image taken either way.
inline constexpr int32_t MAX_IMAGE_SIDE = 8192;

// A CF_DIB (BITMAPINFOHEADER and bottom-up 24-bit rows) from PNG bytes; nothing when the PNG
// is unreadable or larger than MAX_IMAGE_SIDE on a side. Transparency is laid over white.
std::optional<std::vector<uint8_t>> dib_from_png(std::span<const uint8_t> png);

// Where the pixels of a CF_DIB or CF_DIBV5 start: after the header, the bit masks that follow a
// plain header and the colour table; nothing when the header cannot be read or is not one
// png_from_dib takes.
std::optional<size_t> dib_pixels_offset(std::span<const uint8_t> dib);

// PNG bytes from a CF_DIB or CF_DIBV5 of 24 or 32 bits a pixel (uncompressed, or 32-bit
// bitfields in the usual order), rows bottom-up or top-down; nothing for anything else.
std::optional<std::vector<uint8_t>> png_from_dib(std::span<const uint8_t> dib);

}  // namespace tarnhollow::session_rdp::clipboard
