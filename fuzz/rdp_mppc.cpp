// Bulk decompression must never read or write outside its history, across packets, and the
// decoding loop built for any processor and the one built for newer bit instructions must give
// the same bytes or the same refusal.
//   input: packets of flags (1 byte), length (2 bytes little-endian) and bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/codec/mppc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace codec = tarnhollow::rdp::codec;
  codec::MppcDecompressor fast, portable;
  size_t pos = 0;
  while (size - pos >= 3) {
    const uint8_t flags = data[pos];
    size_t len = data[pos + 1] | (size_t{data[pos + 2]} << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    const std::span<const uint8_t> packet(data + pos, len);
    codec::use_portable_mppc_decoder(false);
    auto a = fast.decompress(packet, flags);
    codec::use_portable_mppc_decoder(true);
    auto b = portable.decompress(packet, flags);
    if (a && a->size() > 65536 && (flags & 0x20)) std::abort();
    if (bool(a) != bool(b)) std::abort();
    if (a && !std::equal(a->begin(), a->end(), b->begin(), b->end())) std::abort();
    if (!a && a.error().message() != b.error().message()) std::abort();
    pos += len;
  }
  return 0;
}
