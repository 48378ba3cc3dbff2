// Pointer updates of the server (slow-path pointer PDUs and the fast-path pointer updates),
// decoded into RGBA cursor images with a hotspot, and the pointer cache they fill.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::rdp::pointer {

// Largest side of a pointer image: the large-pointer limit. An image announced larger is not
// decoded (nothing is allocated for it); the processor shows the default pointer instead.
inline constexpr uint16_t MAX_POINTER_SIDE = 384;
// Largest pointer cache we accept from the capability exchange.
inline constexpr uint16_t MAX_CACHE_SIZE = 256;

// Fast-path update codes of the pointer updates.
inline constexpr uint8_t FASTPATH_UPDATETYPE_PTR_NULL = 0x5;
inline constexpr uint8_t FASTPATH_UPDATETYPE_PTR_DEFAULT = 0x6;
inline constexpr uint8_t FASTPATH_UPDATETYPE_PTR_POSITION = 0x8;
inline constexpr uint8_t FASTPATH_UPDATETYPE_COLOR = 0x9;
inline constexpr uint8_t FASTPATH_UPDATETYPE_CACHED = 0xA;
inline constexpr uint8_t FASTPATH_UPDATETYPE_POINTER = 0xB;
inline constexpr uint8_t FASTPATH_UPDATETYPE_LARGE_POINTER = 0xC;

// Message types of the slow-path pointer PDU.
inline constexpr uint16_t TS_PTRMSGTYPE_SYSTEM = 0x0001;
inline constexpr uint16_t TS_PTRMSGTYPE_POSITION = 0x0003;
inline constexpr uint16_t TS_PTRMSGTYPE_COLOR = 0x0006;
inline constexpr uint16_t TS_PTRMSGTYPE_CACHED = 0x0007;
inline constexpr uint16_t TS_PTRMSGTYPE_POINTER = 0x0008;
inline constexpr uint16_t TS_PTRMSGTYPE_LARGE = 0x0009;
inline constexpr uint32_t SYSPTR_NULL = 0x00000000;
inline constexpr uint32_t SYSPTR_DEFAULT = 0x00007F00;

// A cursor image: width × height pixels, red, green, blue, alpha in memory order, top row
// first, alpha not premultiplied.
struct PointerImage {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  std::vector<uint8_t> rgba;
};

struct PointerEvent {
  enum class Kind { Default, Hidden, Position, Bitmap };
  Kind kind = Kind::Default;
  uint16_t x = 0;  // Position only
  uint16_t y = 0;
  std::shared_ptr<const PointerImage> image;  // Bitmap only; shared with the cache
};

// The pointer attribute before decoding: masks as they travel.
struct PointerAttribute {
  uint16_t xor_bpp = 24;
  uint16_t cache_index = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  std::span<const uint8_t> xor_mask;
  std::span<const uint8_t> and_mask;
};

// Turns the XOR and AND masks into RGBA. Supports 1, 16, 24 and 32 bits per pixel (palette
// pointers are refused: the session keeps no palette). Pixels the masks mark as "invert the
// screen" become opaque black, the nearest a plain cursor image can show.
Result<PointerImage> decode_pointer_image(const PointerAttribute& attr);

class PointerProcessor {
 public:
  // `cache_size` from the pointer capability set; capped at MAX_CACHE_SIZE.
  explicit PointerProcessor(uint16_t cache_size);

  // One fast-path pointer update: its update code and its data (after the size field). An
  // image past MAX_POINTER_SIDE, or with masks too short for its size, becomes the default
  // pointer, here and whenever its cache slot is used, rather than an error: a pointer is no
  // reason to end the session.
  Result<PointerEvent> fast_path(uint8_t update_code, std::span<const uint8_t> data);
  // One slow-path pointer PDU body (after the share data header).
  Result<PointerEvent> slow_path(std::span<const uint8_t> body);

 private:
  Result<PointerEvent> store(const PointerAttribute& attr);
  Result<PointerEvent> cached(uint16_t index);
  std::vector<std::shared_ptr<const PointerImage>> cache_;
  // Slots filled with an image too large to show or with short masks: they stand for the
  // default pointer.
  std::vector<bool> unshowable_;
};

}  // namespace tarnhollow::rdp::pointer
