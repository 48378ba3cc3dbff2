// Thin wrappers over FreeRDP's codec library, the independent encoder (and, in the benchmark,
// the baseline decoder) that our decoders are checked against. Test and benchmark code only.
#pragma once

#include <freerdp/codec/color.h>
#include <freerdp/codec/interleaved.h>
#include <freerdp/codec/mppc.h>
#include <freerdp/codec/planar.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarnhollow::rdp::testing {

// Native pixels of a top-down RGBA image in the layouts of 15, 16 and 24 bits per pixel.
inline std::vector<uint8_t> to_native(const std::vector<uint8_t>& rgba, uint32_t bpp) {
  const size_t n = rgba.size() / 4;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
    if (bpp == 15 || bpp == 16) {
      uint32_t v = bpp == 15 ? ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)
                             : ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    } else if (bpp == 24) {  // as FreeRDP's BGRX32 and our native 24-bit pixels
      out.insert(out.end(),
                 {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), 0});
    } else {  // 8: a palette index
      out.push_back(static_cast<uint8_t>((r * 3 + g * 5 + b * 2) / 10));
    }
  }
  return out;
}

inline uint32_t freerdp_native_format(uint32_t bpp) {
  return bpp == 15 ? PIXEL_FORMAT_RGB15 : bpp == 16 ? PIXEL_FORMAT_RGB16 : PIXEL_FORMAT_BGRX32;
}

// Interleaved compression (15, 16, 24 bits; width a multiple of 4, at most 64 × 64) of a
// top-down native image. The stream's rows are bottom-up, as in bitmap updates.
inline std::vector<uint8_t> freerdp_interleaved_compress(const std::vector<uint8_t>& native,
                                                         uint32_t w, uint32_t h, uint32_t bpp) {
  BITMAP_INTERLEAVED_CONTEXT* ctx = bitmap_interleaved_context_new(TRUE);
  std::vector<uint8_t> out(64 * 64 * 4 * 2 + 1024);
  UINT32 size = static_cast<UINT32>(out.size());
  const uint32_t fmt = freerdp_native_format(bpp);
  const uint32_t step = w * GetBytesPerPixel(fmt);
  BOOL ok = interleaved_compress(ctx, out.data(), &size, w, h, native.data(), fmt, step, 0, 0,
                                 nullptr, bpp);
  bitmap_interleaved_context_free(ctx);
  if (!ok) return {};
  out.resize(size);
  return out;
}

// Planar compression of a top-down RGBA image; rows keep their order in the stream.
inline std::vector<uint8_t> freerdp_planar_compress(const std::vector<uint8_t>& rgba, uint32_t w,
                                                    uint32_t h, uint32_t flags) {
  BITMAP_PLANAR_CONTEXT* ctx = freerdp_bitmap_planar_context_new(flags, w, h);
  UINT32 size = 0;
  BYTE* data = freerdp_bitmap_compress_planar(ctx, rgba.data(), PIXEL_FORMAT_RGBA32, w, h, w * 4,
                                              nullptr, &size);
  freerdp_bitmap_planar_context_free(ctx);
  std::vector<uint8_t> out;
  if (data != nullptr) out.assign(data, data + size);
  free(data);
  return out;
}

// One side of a bulk-compressed stream: packets with their flags.
struct MppcPacket {
  std::vector<uint8_t> bytes;
  uint8_t flags = 0;
};

class FreeRdpMppcCompressor {
 public:
  explicit FreeRdpMppcCompressor(bool big) : ctx_(mppc_context_new(big ? 1 : 0, TRUE)) {}
  ~FreeRdpMppcCompressor() { mppc_context_free(ctx_); }
  FreeRdpMppcCompressor(const FreeRdpMppcCompressor&) = delete;
  FreeRdpMppcCompressor& operator=(const FreeRdpMppcCompressor&) = delete;

  MppcPacket compress(std::vector<uint8_t> input) {
    std::vector<uint8_t> buf(input.size() + 1024);
    BYTE* out = buf.data();
    UINT32 size = static_cast<UINT32>(buf.size());
    UINT32 flags = 0;
    if (mppc_compress(ctx_, input.data(), static_cast<UINT32>(input.size()), &out, &size, &flags) <
        0) {
      return {};
    }
    MppcPacket p;
    p.flags = static_cast<uint8_t>(flags);
    p.bytes.assign(out, out + size);
    return p;
  }

 private:
  MPPC_CONTEXT* ctx_;
};

}  // namespace tarnhollow::rdp::testing
