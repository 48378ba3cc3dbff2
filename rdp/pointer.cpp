/*
 * Parses server pointer messages and turns them into events that hide, reset, move or replace the
 * cursor. Slow-path messages other than the system ones are mapped onto fast-path codes, so both
 * routes share one parser. Image updates then pass through store(), which decodes the masks and
 * fills a cache slot, while cached() replays a slot filled earlier. The two cache vectors run in
 * parallel and change together: a slot is empty, holds an image, or is flagged to stand for the
 * default pointer.
 */
#include "rdp/pointer.hpp"

#include <algorithm>

#include "rdp/errors.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp::pointer {

namespace {

// Yields the failure wrapper rather than a Result, so functions with different result types can
// all return it.
Unexpected<Error> bad(const char* detail) {
  return fail(pdu_error(std::string("pointer update: ") + detail));
}

// Colour pointer attribute; the large form has 32-bit mask lengths and its bpp in front.
Result<PointerAttribute> read_attribute(wire::Reader& r, uint16_t xor_bpp, bool large) {
  PointerAttribute a;
  a.xor_bpp = xor_bpp;
  TH_TRY(a.cache_index, r.u16());
  TH_TRY(a.hotspot_x, r.u16());
  TH_TRY(a.hotspot_y, r.u16());
  TH_TRY(a.width, r.u16());
  TH_TRY(a.height, r.u16());
  uint32_t and_len = 0, xor_len = 0;
  if (large) {
    TH_TRY(and_len, r.u32());
    TH_TRY(xor_len, r.u32());
  } else {
    TH_TRY(and_len, r.u16());
    TH_TRY(xor_len, r.u16());
  }
  // The XOR mask comes first in the data although its length comes second. Both masks are views
  // into the message, so the attribute must not outlive it.
  TH_TRY(a.xor_mask, r.bytes(xor_len));
  TH_TRY(a.and_mask, r.bytes(and_len));
  return a;
}

Result<PointerAttribute> read_new_pointer(wire::Reader& r) {
  TH_TRY(uint16_t bpp, r.u16());
  return read_attribute(r, bpp, false);
}

Result<PointerAttribute> read_large_pointer(wire::Reader& r) {
  TH_TRY(uint16_t bpp, r.u16());
  return read_attribute(r, bpp, true);
}

bool supported_bpp(uint16_t bpp) {
  return bpp == 1 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

// Bytes of one scan line of each mask, padded to two bytes. A 15-bit pixel still takes two.
size_t xor_row_bytes(const PointerAttribute& a) {
  // Five pixels of 24 bits are 120 bits, which round up to eight 16-bit units, or 16 bytes.
  const size_t bits = a.xor_bpp == 15 ? 16 : a.xor_bpp;
  return (a.width * bits + 15) / 16 * 2;
}

size_t and_row_bytes(const PointerAttribute& a) {
  return (size_t{a.width} + 15) / 16 * 2;
}

bool xor_mask_short(const PointerAttribute& a) {
  return a.xor_mask.size() < xor_row_bytes(a) * a.height;
}

// An empty AND mask counts as absent, not short; decoding then treats no pixel as masked.
bool and_mask_short(const PointerAttribute& a) {
  return !a.and_mask.empty() && a.and_mask.size() < and_row_bytes(a) * a.height;
}

}  // namespace

Result<PointerImage> decode_pointer_image(const PointerAttribute& a) {
  const uint32_t w = a.width, h = a.height, bpp = a.xor_bpp;
  // Zero sides must be ruled out first, because the hotspot clamp below computes w - 1 and h - 1.
  if (w == 0 || h == 0) return bad("empty pointer image");
  if (w > MAX_POINTER_SIDE || h > MAX_POINTER_SIDE) return bad("pointer image too large");
  if (!supported_bpp(a.xor_bpp)) return bad("unsupported pointer colour depth");
  // Scan lines of both masks are stored bottom-up.
  const size_t xor_stride = xor_row_bytes(a);
  const size_t and_stride = and_row_bytes(a);
  if (xor_mask_short(a)) return bad("XOR mask too short");
  const bool has_and = !a.and_mask.empty();
  if (and_mask_short(a)) return bad("AND mask too short");

  PointerImage img;
  img.width = a.width;
  img.height = a.height;
  // A hotspot outside the image is pulled to its edge: 40 in a 32-wide image becomes 31.
  img.hotspot_x = std::min<uint16_t>(a.hotspot_x, uint16_t(w - 1));
  img.hotspot_y = std::min<uint16_t>(a.hotspot_y, uint16_t(h - 1));
  img.rgba.resize(size_t{w} * h * 4);

  // A 32-bit image with any alpha carries its own transparency; otherwise the AND mask does.
  bool own_alpha = false;
  // One nonzero alpha byte anywhere is enough. If all are zero the channel is taken as unused,
  // since obeying it would make the whole image invisible.
  if (bpp == 32) {
    for (uint32_t y = 0; y < h && !own_alpha; ++y)
      for (uint32_t x = 0; x < w; ++x)
        if (a.xor_mask[y * xor_stride + x * 4 + 3] != 0) {
          own_alpha = true;
          break;
        }
  }

  for (uint32_t y = 0; y < h; ++y) {
    // Flips the rows: with h = 32, output row 0 is read from stored row 31.
    const uint8_t* xr = a.xor_mask.data() + (h - 1 - y) * xor_stride;
    const uint8_t* ar = has_and ? a.and_mask.data() + (h - 1 - y) * and_stride : nullptr;
    uint8_t* out = img.rgba.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, out += 4) {
      uint8_t r = 0, g = 0, b = 0, alpha = 0xFF;
      switch (bpp) {
        case 1: {
          uint8_t v = (xr[x / 8] >> (7 - x % 8)) & 1 ? 0xFF : 0;
          r = g = b = v;
          break;
        }
        case 15:
        case 16: {
          // Each channel's top bits are repeated in its low bits so that full intensity reaches
          // 255: five-bit 31 gives 31 << 3 | 7 = 255, where a plain shift would stop at 248.
          uint16_t v = uint16_t(xr[x * 2] | xr[x * 2 + 1] << 8);
          if (bpp == 16) {
            r = uint8_t((v >> 11 & 0x1F) << 3 | (v >> 13 & 0x7));
            g = uint8_t((v >> 5 & 0x3F) << 2 | (v >> 9 & 0x3));
          } else {
            r = uint8_t((v >> 10 & 0x1F) << 3 | (v >> 12 & 0x7));
            g = uint8_t((v >> 5 & 0x1F) << 3 | (v >> 7 & 0x7));
          }
          b = uint8_t((v & 0x1F) << 3 | (v >> 2 & 0x7));
          break;
        }
        case 24:
          b = xr[x * 3], g = xr[x * 3 + 1], r = xr[x * 3 + 2];
          break;
        default:
          b = xr[x * 4], g = xr[x * 4 + 1], r = xr[x * 4 + 2], alpha = xr[x * 4 + 3];
          break;
      }
      if (!own_alpha) {
        // Replaces the zero alpha just read from a 32-bit pixel, which would otherwise hide it.
        alpha = 0xFF;
        const bool and_bit = ar && ((ar[x / 8] >> (7 - x % 8)) & 1);
        if (and_bit) {
          if (r == 0 && g == 0 && b == 0)
            alpha = 0;  // transparent
          else
            r = g = b = 0;  // screen inversion: shown black
        }
      }
      out[0] = r, out[1] = g, out[2] = b, out[3] = alpha;
    }
  }
  return img;
}

// unshowable_ takes its size from cache_, so cache_ must stay declared first in the class. A size
// of 0 gives no slots, and every index is then refused.
PointerProcessor::PointerProcessor(uint16_t cache_size)
    : cache_(std::min(cache_size, MAX_CACHE_SIZE)), unshowable_(cache_.size()) {}

Result<PointerEvent> PointerProcessor::store(const PointerAttribute& attr) {
  if (attr.cache_index >= cache_.size()) return bad("cache index out of range");
  PointerEvent e;
  // Masks too short for the announced size are refused the same way: nothing is read past them.
  const bool unshowable = attr.width > MAX_POINTER_SIDE || attr.height > MAX_POINTER_SIDE ||
                          (supported_bpp(attr.xor_bpp) && attr.width != 0 && attr.height != 0 &&
                           (xor_mask_short(attr) || and_mask_short(attr)));
  // A zero side or an unsupported depth does not by itself count here; it reaches
  // decode_pointer_image and comes back as an error, leaving the slot as it was.
  if (unshowable) {
    cache_[attr.cache_index] = nullptr;
    unshowable_[attr.cache_index] = true;
    e.kind = PointerEvent::Kind::Default;
    return e;
  }
  TH_TRY(auto img, decode_pointer_image(attr));
  auto shared = std::make_shared<const PointerImage>(std::move(img));
  // Set only after decoding succeeded. Event and slot share one image, so overwriting the slot
  // later does not disturb an event still in use.
  cache_[attr.cache_index] = shared;
  unshowable_[attr.cache_index] = false;
  e.kind = PointerEvent::Kind::Bitmap;
  e.image = std::move(shared);
  return e;
}

Result<PointerEvent> PointerProcessor::cached(uint16_t index) {
  if (index >= cache_.size()) return bad("cache index out of range");
  PointerEvent e;
  // Tested before the null check, because a flagged slot also holds a null image.
  if (unshowable_[index]) {
    e.kind = PointerEvent::Kind::Default;
    return e;
  }
  if (!cache_[index]) return bad("cached pointer was never set");
  e.kind = PointerEvent::Kind::Bitmap;
  e.image = cache_[index];
  return e;
}

Result<PointerEvent> PointerProcessor::fast_path(uint8_t code, std::span<const uint8_t> data) {
  wire::Reader r(data, "pointer update");
  PointerEvent e;
  switch (code) {
    case FASTPATH_UPDATETYPE_PTR_NULL:
      e.kind = PointerEvent::Kind::Hidden;
      return e;
    case FASTPATH_UPDATETYPE_PTR_DEFAULT:
      e.kind = PointerEvent::Kind::Default;
      return e;
    case FASTPATH_UPDATETYPE_PTR_POSITION: {
      e.kind = PointerEvent::Kind::Position;
      TH_TRY(e.x, r.u16());
      TH_TRY(e.y, r.u16());
      return e;
    }
    case FASTPATH_UPDATETYPE_COLOR: {
      // This form carries no depth field, so 24 bits is supplied here.
      TH_TRY(auto a, read_attribute(r, 24, false));
      return store(a);
    }
    case FASTPATH_UPDATETYPE_CACHED: {
      TH_TRY(uint16_t index, r.u16());
      return cached(index);
    }
    case FASTPATH_UPDATETYPE_POINTER: {
      TH_TRY(auto a, read_new_pointer(r));
      return store(a);
    }
    case FASTPATH_UPDATETYPE_LARGE_POINTER: {
      TH_TRY(auto a, read_large_pointer(r));
      return store(a);
    }
    default:
      return bad("not a pointer update");
  }
}

Result<PointerEvent> PointerProcessor::slow_path(std::span<const uint8_t> body) {
  wire::Reader r(body, "pointer update");
  TH_TRY(uint16_t type, r.u16());
  TH_TRY_VOID(r.skip(2));
  PointerEvent e;
  switch (type) {
    case TS_PTRMSGTYPE_SYSTEM: {
      TH_TRY(uint32_t sys, r.u32());
      if (sys == SYSPTR_NULL)
        e.kind = PointerEvent::Kind::Hidden;
      else if (sys == SYSPTR_DEFAULT)
        e.kind = PointerEvent::Kind::Default;
      else
        return bad("unknown system pointer");
      return e;
    }
    case TS_PTRMSGTYPE_POSITION:
      // rest() starts after the type and the two skipped bytes, where the layout matches the
      // fast-path data.
      return fast_path(FASTPATH_UPDATETYPE_PTR_POSITION, r.rest());
    case TS_PTRMSGTYPE_COLOR:
      return fast_path(FASTPATH_UPDATETYPE_COLOR, r.rest());
    case TS_PTRMSGTYPE_CACHED:
      return fast_path(FASTPATH_UPDATETYPE_CACHED, r.rest());
    case TS_PTRMSGTYPE_POINTER:
      return fast_path(FASTPATH_UPDATETYPE_POINTER, r.rest());
    case TS_PTRMSGTYPE_LARGE:
      return fast_path(FASTPATH_UPDATETYPE_LARGE_POINTER, r.rest());
    default:
      return bad("unknown pointer message type");
  }
}

}  // namespace tarnhollow::rdp::pointer
