#include "rdp/codec/mppc.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace tarnhollow::rdp::codec {

namespace {

constexpr size_t k64K = 65536;
constexpr size_t k8K = 8192;

// Reads bits most-significant first from a copy of the packet followed by zero padding, so
// that a peek is one unaligned load whatever the position.
class BitReader {
 public:
  static constexpr size_t kPadding = 16;
  BitReader(const uint8_t* padded, size_t n) : p_(padded), total_(uint64_t{n} * 8) {}

  // The next 64 bits, of which at least 57 come from the packet or its padding.
  uint64_t peek64() const {
    uint64_t v;
    std::memcpy(&v, p_ + (pos_ >> 3), 8);
    return __builtin_bswap64(v) << (pos_ & 7);
  }
  void skip(unsigned n) { pos_ += n; }
  uint64_t remaining() const { return pos_ >= total_ ? 0 : total_ - pos_; }
  bool has(unsigned n) const { return pos_ + n <= total_; }
  bool overrun() const { return pos_ > total_; }

 private:
  const uint8_t* p_;
  uint64_t pos_ = 0;
  uint64_t total_;
};

Unexpected<Error> malformed(const char* what) {
  return fail(std::string("bulk decompression: ") + what);
}

// A short match that overlaps its source (offset < n <= 64): the output repeats the `offset`
// bytes before it. Writes whole words, up to 32 bytes past the match start and 7 past its
// end; the caller puts those back. The first words are written whatever the length, so that
// the usual short match takes no loop.
inline void copy_overlapping(uint8_t* to, const uint8_t* from, size_t offset, size_t n) {
  if (offset >= 8) {
    // Each word read lies wholly before the one being written.
    for (size_t j = 0; j < 24; j += 8) {
      uint64_t v;
      std::memcpy(&v, from + j, 8);
      std::memcpy(to + j, &v, 8);
    }
    for (size_t j = 24; j < n; j += 8) {
      uint64_t v;
      std::memcpy(&v, from + j, 8);
      std::memcpy(to + j, &v, 8);
    }
    return;
  }
  // The period spread over a word (the bytes read past it are masked off), stored every
  // whole number of periods.
  static constexpr uint64_t kRepeat[8] = {0,
                                          0x0101010101010101ull,
                                          0x0001000100010001ull,
                                          0x0001000001000001ull,
                                          0x0000000100000001ull,
                                          0x0000010000000001ull,
                                          0x0001000000000001ull,
                                          0x0100000000000001ull};
  static constexpr uint8_t kStep[8] = {0, 8, 8, 6, 8, 5, 6, 7};
  uint64_t v;
  std::memcpy(&v, from, 8);
  v = (v & ((uint64_t{1} << (8 * offset)) - 1)) * kRepeat[offset];
  const size_t step = kStep[offset];
  for (size_t j = 0; j < 4 * step; j += step) std::memcpy(to + j, &v, 8);
  for (size_t j = 4 * step; j < n; j += step) std::memcpy(to + j, &v, 8);
}

}  // namespace

// Short matches are copied 16 bytes at a time, the bytes past the match put back after:
// the history keeps that much room behind its end.
constexpr size_t kSlack = 32;

MppcDecompressor::MppcDecompressor() : history_(k64K + kSlack, 0), size_(k64K) {}

void MppcDecompressor::reset() {
  std::memset(history_.data(), 0, history_.size());
  pos_ = 0;
}

Result<std::span<const uint8_t>> MppcDecompressor::decompress(std::span<const uint8_t> input,
                                                              uint8_t flags) {
  const uint8_t type = flags & bulk::kTypeMask;
  if (type != bulk::kType8K && type != bulk::kType64K) {
    return malformed("unsupported compression type");
  }
  const size_t size = type == bulk::kType64K ? k64K : k8K;
  if (size != size_) {
    size_ = size;
    reset();
  }
  if (flags & bulk::kFlushed) reset();
  if (flags & bulk::kAtFront) pos_ = 0;
  if (!(flags & bulk::kCompressed)) return input;

  uint8_t* const hist = history_.data();
  const size_t start = pos_;
  size_t out = pos_;
  const bool big = size == k64K;
  packet_.resize(input.size() + BitReader::kPadding);
  std::memcpy(packet_.data(), input.data(), input.size());
  std::memset(packet_.data() + input.size(), 0, BitReader::kPadding);
  BitReader bits(packet_.data(), input.size());
  auto fail_reset = [&](const char* what) {
    reset();
    return malformed(what);
  };

  // Fewer than 8 bits left can only be padding: the shortest code is an 8-bit literal.
  while (bits.has(8)) {
    uint64_t window = bits.peek64();
    // Bits of the window taken so far; at least 57 of its bits are the packet's.
    unsigned used = 0;
    if ((window >> 62) != 3) {
      // Literals: 0 + seven bits below 0x80, or 10 + seven bits from 0x80. Take as many as
      // the window holds in one go.
      const uint64_t avail = bits.remaining();
      if (size - out < 7) {
        if (out >= size) return fail_reset("packet overflows the history");
        const uint64_t high = window >> 63;
        hist[out++] = static_cast<uint8_t>(((window >> (56 - high)) & 0xFF) | (high << 7));
        bits.skip(static_cast<unsigned>(8 + high));
        continue;
      }
      // At most six literals fit in the window, and there is room for them.
      do {
        const uint64_t high = window >> 63;
        hist[out++] = static_cast<uint8_t>(((window >> (56 - high)) & 0xFF) | (high << 7));
        window <<= 8 + high;
        used += static_cast<unsigned>(8 + high);
      } while (used + 9 <= 57 && used + 8 <= avail && (window >> 62) != 3);
      if ((window >> 62) != 3 || used + 8 > avail) {
        bits.skip(used);
        continue;
      }
      // A copy follows: decode it from what is left of the window when it fits.
    }
    // A copy: offset, then length. The count of leading ones (two to five) picks the offset
    // field's width and base; computed in registers, as it lies on the path from one code to
    // the next.
    const unsigned ones = static_cast<unsigned>(std::countl_one(window));
    const unsigned cap = big ? 5 : 4;
    const unsigned idx = (ones < cap ? ones : cap) - 2;
    const unsigned prefix = ones < cap ? ones + 1 : cap;
    const uint64_t widths = big ? 0x06080B10u : 0x0006080Du;  // bits per index, low first
    const uint64_t bases = big ? 0x0000004001400940ull : 0x0000000000400140ull;
    const unsigned vbits = static_cast<unsigned>((widths >> (8 * idx)) & 0xFF);
    const size_t offset = ((window << prefix) >> (64 - vbits)) + ((bases >> (16 * idx)) & 0xFFFF);
    const unsigned offset_bits = prefix + vbits;
    // Length: k one-bits and a zero, then k + 1 bits added to 2^(k+1); a lone zero is 3.
    const uint64_t lw = window << offset_bits;
    // Both forms are computed and one is picked without a branch: short matches of three
    // and longer ones alternate unpredictably.
    const unsigned k = static_cast<unsigned>(std::countl_one(lw));
    if (k > (big ? 14u : 11u)) return fail_reset("invalid match length");
    const size_t long_length = (size_t{1} << (k + 1)) + ((lw << (k + 1)) >> (63 - k));
    const size_t length = k == 0 ? 3 : long_length;
    const unsigned code_bits = offset_bits + (k == 0 ? 1 : 2 * k + 2);
    if (used + code_bits > 57) {
      // Cut by the end of the window (after literals): read it again from a fresh one.
      bits.skip(used);
      continue;
    }
    bits.skip(used + code_bits);
    if (bits.overrun()) return fail_reset("truncated packet");
    // The history is a ring: a reference may reach behind a restart at the front into what
    // is left at the back (zeros after a flush). Writes never wrap.
    if (offset == 0 || offset >= size) return fail_reset("reference outside the history");
    if (length > size - out) return fail_reset("packet overflows the history");
    uint8_t* to = hist + out;
    if (offset <= out) {
      const uint8_t* from = hist + out - offset;
      if (offset >= length && length <= 16) {
        // The 16 bytes after the match still belong to the history (a later reference may
        // wrap around to them): keep them and put them back over the wide copy.
        uint8_t after[16], bytes[16];
        std::memcpy(after, to + length, 16);
        std::memcpy(bytes, from, 16);
        std::memcpy(to, bytes, 16);
        std::memcpy(to + length, after, 16);
      } else if (offset >= length) {
        std::memcpy(to, from, length);
      } else if (offset == 1) {
        std::memset(to, *from, length);
      } else {
        // An overlapping match repeats the last `offset` bytes: the output is periodic, so
        // what is written already is the source of twice as much.
        if (length <= 64) {
          uint8_t after[kSlack];
          std::memcpy(after, to + length, kSlack);
          copy_overlapping(to, from, offset, length);
          std::memcpy(to + length, after, kSlack);
          out += length;
          continue;
        }
        std::memcpy(to, from, offset);
        size_t done = offset;
        while (done < length) {
          const size_t n = std::min(done, length - done);
          std::memcpy(to + done, to, n);
          done += n;
        }
      }
    } else {
      size_t from = out + size - offset;
      for (size_t i = 0; i < length; ++i) {
        to[i] = hist[from];
        if (++from == size) from = 0;
      }
    }
    out += length;
  }
  if (bits.overrun()) return fail_reset("truncated packet");
  pos_ = out;
  return std::span<const uint8_t>(hist + start, out - start);
}

}  // namespace tarnhollow::rdp::codec
