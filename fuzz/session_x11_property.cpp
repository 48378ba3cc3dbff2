// What another X client leaves in the clipboard's property: a property read in turns with any
// format, item count and remainder the server reports, the chunks of an incremental transfer,
// and the target list. Never a crash or an endless read; what is put together is exactly the
// turns' bytes and never past the bound.
//
// Input: turns of [format u8, bit 6: no property][items u16 LE][after u32 LE] followed by the
// turn's bytes (items times the format's unit, cut short by the input's end).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "rdp/cliprdr.hpp"
#include "session-rdp/clipboard/x11_property.hpp"

namespace c = tarnhollow::session_rdp::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  c::IncrementalTransfer transfer;
  size_t transferred = 0;
  // Each property is a chunk of one incremental transfer; the first one's target list is read.
  for (int property = 0; property < 64 && !in.empty(); ++property) {
    c::PropertyPieces pieces;
    std::vector<uint8_t> expected;
    c::PropertyPieces::Next next = c::PropertyPieces::Next::More;
    for (int turn = 0; turn < 64 && next == c::PropertyPieces::Next::More; ++turn) {
      if (in.size() < 7) return 0;
      const unsigned long type = (in[0] & 0x40) ? 0 : 1;  // 0: the property is gone
      const int format = in[0] & 0x3F;
      const unsigned long items = in[1] | in[2] << 8;
      const unsigned long after =
          uint32_t{in[3]} | uint32_t{in[4]} << 8 | uint32_t{in[5]} << 16 | uint32_t{in[6]} << 24;
      in = in.subspan(7);
      // Xlib hands format-32 items over as longs, and a buffer as long as it says.
      const size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
      std::vector<unsigned char> buffer(items * unit);
      const size_t given = std::min(buffer.size(), in.size());
      if (given) std::memcpy(buffer.data(), in.data(), given);
      in = in.subspan(given);
      const long before = pieces.offset();
      next = pieces.add(type, format, items, after, buffer.data());
      if (next != c::PropertyPieces::Next::Failed)
        expected.insert(expected.end(), buffer.begin(), buffer.end());
      if (next == c::PropertyPieces::Next::More && pieces.offset() <= before) std::abort();
    }
    if (next != c::PropertyPieces::Next::Whole) return 0;
    std::vector<uint8_t> bytes = pieces.take();
    if (bytes != expected || bytes.size() > tarnhollow::rdp::cliprdr::MAX_FORMAT_DATA) std::abort();
    if (property == 0) (void)c::atoms_from_property(bytes);
    switch (transfer.add(bytes)) {
      case c::IncrementalTransfer::Next::Whole:
        if (transfer.take().size() != transferred) std::abort();
        return 0;
      case c::IncrementalTransfer::Next::TooLarge:
        return 0;
      case c::IncrementalTransfer::Next::More:
        transferred += bytes.size();
        break;
    }
  }
  return 0;
}
