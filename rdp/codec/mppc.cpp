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

  // The next 32 bits.
  uint32_t peek() const {
    uint64_t v;
    std::memcpy(&v, p_ + (pos_ >> 3), 8);
    v = __builtin_bswap64(v);
    return static_cast<uint32_t>((v << (pos_ & 7)) >> 32);
  }
  void skip(unsigned n) { pos_ += n; }
  uint64_t remaining() const { return pos_ >= total_ ? 0 : total_ - pos_; }
  bool overrun() const { return pos_ > total_; }

 private:
  const uint8_t* p_;
  uint64_t pos_ = 0;
  uint64_t total_;
};

Unexpected<Error> malformed(const char* what) {
  return fail(std::string("bulk decompression: ") + what);
}

}  // namespace

MppcDecompressor::MppcDecompressor() : history_(k64K, 0), size_(k64K) {}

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
  while (bits.remaining() >= 8) {
    const uint32_t top = bits.peek();
    if ((top & 0x80000000u) == 0) {  // 0xxxxxxx: literal below 0x80
      if (out >= size) return fail_reset("packet overflows the history");
      hist[out++] = static_cast<uint8_t>(top >> 24);
      bits.skip(8);
      continue;
    }
    if ((top & 0xC0000000u) == 0x80000000u) {  // 10xxxxxxx: literal from 0x80
      if (out >= size) return fail_reset("packet overflows the history");
      hist[out++] = static_cast<uint8_t>(0x80 | ((top >> 23) & 0x7F));
      bits.skip(9);
      continue;
    }
    size_t offset;
    if (big) {
      if ((top >> 27) == 0x1F) {  // 11111 + 6 bits
        offset = (top >> 21) & 0x3F;
        bits.skip(11);
      } else if ((top >> 27) == 0x1E) {  // 11110 + 8 bits
        offset = ((top >> 19) & 0xFF) + 64;
        bits.skip(13);
      } else if ((top >> 28) == 0xE) {  // 1110 + 11 bits
        offset = ((top >> 17) & 0x7FF) + 320;
        bits.skip(15);
      } else {  // 110 + 16 bits
        offset = ((top >> 13) & 0xFFFF) + 2368;
        bits.skip(19);
      }
    } else {
      if ((top >> 28) == 0xF) {  // 1111 + 6 bits
        offset = (top >> 22) & 0x3F;
        bits.skip(10);
      } else if ((top >> 28) == 0xE) {  // 1110 + 8 bits
        offset = ((top >> 20) & 0xFF) + 64;
        bits.skip(12);
      } else {  // 110 + 13 bits
        offset = ((top >> 16) & 0x1FFF) + 320;
        bits.skip(16);
      }
    }
    // Length: k one-bits and a zero, then k + 1 bits added to 2^(k+1); a lone zero is 3.
    const uint32_t lt = bits.peek();
    size_t length;
    if ((lt & 0x80000000u) == 0) {
      length = 3;
      bits.skip(1);
    } else {
      const unsigned k = static_cast<unsigned>(std::countl_one(lt));
      if (k > (big ? 14u : 11u)) return fail_reset("invalid match length");
      bits.skip(k + 1);
      length = (size_t{1} << (k + 1)) + (bits.peek() >> (31 - k));
      bits.skip(k + 1);
    }
    if (bits.overrun()) return fail_reset("truncated packet");
    // The history is a ring: a reference may reach behind a restart at the front into what
    // is left at the back (zeros after a flush). Writes never wrap.
    if (offset == 0 || offset >= size) return fail_reset("reference outside the history");
    if (length > size - out) return fail_reset("packet overflows the history");
    uint8_t* to = hist + out;
    if (offset <= out) {
      const uint8_t* from = hist + out - offset;
      if (offset >= length) {
        std::memcpy(to, from, length);
      } else if (offset == 1) {
        std::memset(to, *from, length);
      } else {
        // An overlapping match repeats the last `offset` bytes: the output is periodic, so
        // what is written already is the source of twice as much.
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
