// Bulk decompression must never read or write outside its history, across packets.
//   input: packets of flags (1 byte), length (2 bytes little-endian) and bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/codec/mppc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnhollow::rdp::codec::MppcDecompressor dec;
  size_t pos = 0;
  while (size - pos >= 3) {
    const uint8_t flags = data[pos];
    size_t len = data[pos + 1] | (size_t{data[pos + 2]} << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    auto out = dec.decompress(std::span<const uint8_t>(data + pos, len), flags);
    if (out && out->size() > 65536 && (flags & 0x20)) std::abort();
    pos += len;
  }
  return 0;
}
