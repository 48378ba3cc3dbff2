#include "rdp/codec/mppc.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define TARNHOLLOW_MPPC_BIT_INSTRUCTIONS 1
#endif

namespace tarnhollow::rdp::codec {

namespace {

constexpr size_t k64K = 65536;
constexpr size_t k8K = 8192;
// Copies write whole words, up to this many bytes past their end.
constexpr size_t kSlack = 64;
// Zeros after the packet, so that the bit reader's word loads need no bounds check.
constexpr size_t kPadding = 24;

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void move16(uint8_t* to, const uint8_t* from) {
  uint8_t v[16];
  std::memcpy(v, from, 16);
  std::memcpy(to, v, 16);
}

// Hides a value's origin from the compiler, so that it keeps the value in a register rather
// than folding it into the instructions that use it.
inline void hide(unsigned& v) {
#if defined(__GNUC__) || defined(__clang__)
  asm("" : "+r"(v));
#endif
}

Unexpected<Error> malformed(const char* what) {
  return fail(std::string("bulk decompression: ") + what);
}

// A short match that overlaps its source (offset < 8, n <= 64): the period spread over a word
// (the bytes read past it masked off), stored every whole number of periods. Writes up to 32
// bytes past the match start and 7 past its end.
inline void copy_periodic(uint8_t* to, const uint8_t* from, size_t offset, size_t n) {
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
  std::memcpy(to, &v, 8);
  std::memcpy(to + step, &v, 8);
  std::memcpy(to + 2 * step, &v, 8);
  std::memcpy(to + 3 * step, &v, 8);
  for (size_t j = 4 * step; j < n; j += step) std::memcpy(to + j, &v, 8);
}

// Writes the `n` bytes of a match `offset` back from `to`, all in the history; bytes past the
// match may be overwritten.
inline void copy_match(uint8_t* to, size_t offset, size_t n) {
  const uint8_t* from = to - offset;
  // The usual match, short and clear of its source: two branches that are mostly taken
  // cost less than computing the bound.
  if (__builtin_expect(n <= 16, 1) && __builtin_expect(offset >= n, 1)) {
    move16(to, from);
  } else if (offset <= 8 && n <= 2 * offset) {
    // At most two periods: the period's word written twice, one period apart (what the
    // first write puts past the period is written over by the second).
    uint64_t v;
    std::memcpy(&v, from, 8);
    std::memcpy(to, &v, 8);
    std::memcpy(to + offset, &v, 8);
  } else if (offset >= 16) {
    for (size_t j = 0; j < n; j += 16) move16(to + j, from + j);
  } else if (offset >= 8) {
    for (size_t j = 0; j < n; j += 8) std::memcpy(to + j, from + j, 8);
  } else if (n <= 64) {
    copy_periodic(to, from, offset, n);
  } else if (offset == 1) {
    std::memset(to, *from, n);
  } else {
    // The output is periodic: what is written already is the source of twice as much.
    std::memcpy(to, from, offset);
    size_t done = offset;
    while (done < n) {
      const size_t k = std::min(done, n - done);
      std::memcpy(to + done, to, k);
      done += k;
    }
  }
}

// The two sizes of history.
template <bool Big>
struct Variant {
  static constexpr size_t kSize = Big ? k64K : k8K;
  // A length code of more ones would make a copy longer than the history.
  static constexpr unsigned kMaxLengthOnes = Big ? 14 : 11;
};

// A literal by the nine bits at the top of the reader (a literal of eight bits is followed by
// one bit of the next code).
constexpr auto kLiteral = [] {
  std::array<uint8_t, 512> t{};
  for (unsigned i = 0; i < 512; ++i)
    t[i] = static_cast<uint8_t>(i < 256 ? i >> 1 : 0x80 | (i & 0x7F));
  return t;
}();

// Codes from 11 on are copies.
constexpr uint64_t kCopyCode = uint64_t{3} << 62;

enum class Outcome { Done, Truncated, BadLength, BadOffset, Overflow };

// A copy code at the top of `buf` (at least 49 bits of it are the packet's).
struct Copy {
  size_t offset;
  size_t length;
  unsigned bits;
  bool bad;  // a length code longer than any history
};

// The offset field of a copy code at the top of `buf`: the leading ones (two to five) pick its
// width, its base and where the length code starts. Compared as numbers, which takes no
// counting.
template <bool Big>
inline size_t read_offset(uint64_t buf, unsigned& end) {
  constexpr auto ones = [](unsigned n) { return ~uint64_t{0} << (64 - n); };
  if constexpr (Big) {
    if (buf >= ones(5)) return end = 11, (buf >> 53) & 0x3F;
    if (buf >= ones(4)) return end = 13, ((buf >> 51) & 0xFF) + 64;
    if (buf >= ones(3)) return end = 15, ((buf >> 49) & 0x7FF) + 320;
    return end = 19, ((buf >> 45) & 0xFFFF) + 2368;
  } else {
    if (buf >= ones(4)) return end = 10, (buf >> 54) & 0x3F;
    if (buf >= ones(3)) return end = 12, ((buf >> 52) & 0xFF) + 64;
    return end = 16, ((buf >> 48) & 0x1FFF) + 320;
  }
}

// A length of at most 31 (a code of at most three ones) and the bits of its code, by the eight
// bits its code starts with: the length in the low byte, the bits above; zero for a longer
// code. Length: k one-bits and a zero, then k + 1 bits added to 2^(k+1); a lone zero is 3.
constexpr auto kShortLength = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned k = 0;
    while (k < 8 && ((b << k) & 0x80)) ++k;
    if (k == 0) {
      t[b] = 3 | 1 << 8;
    } else if (k <= 3) {
      const unsigned bits = 2 * k + 2;
      const unsigned value = (b >> (8 - bits)) & ((1u << (k + 1)) - 1);
      t[b] = static_cast<uint16_t>(((1u << (k + 1)) + value) | bits << 8);
    }
  }
  return t;
}();

// A length code of `k` (4 or more) ones at the top of `rest`: the length, or zero for a code
// longer than any history.
template <bool Big>
inline size_t long_length(uint64_t rest, unsigned k) {
  if (k > Variant<Big>::kMaxLengthOnes) return 0;
  // Past the ones, the zero set to one is the 2^(k+1) of the sum.
  const uint64_t field = (rest << k) | (uint64_t{1} << 63);
  return field >> (62 - k);
}

template <bool Big>
inline Copy read_copy(uint64_t& buf) {
  unsigned end;
  const size_t offset = read_offset<Big>(buf, end);
  const uint64_t rest = buf << end;
  if (const unsigned e = kShortLength[rest >> 56]) {
    buf = rest << (e >> 8);
    return {offset, e & 0xFFu, end + (e >> 8), false};
  }
  // (`rest` ends in `end` zero bits, so its inverse is never zero.)
  const unsigned k = static_cast<unsigned>(__builtin_clzll(~rest));
  const size_t length = long_length<Big>(rest, k);
  if (length == 0) return {0, 0, 0, true};
  buf = rest << (2 * k + 2);
  return {offset, length, end + 2 * k + 2, false};
}

// Checks a copy against the history and writes it at `out`. Kept out of the decoding loop:
// what it needs of the processor's registers would crowd out the loop's own.
template <size_t size>
__attribute__((noinline)) Outcome write_copy(uint8_t* hist, const uint8_t* behind, size_t out,
                                             size_t offset, size_t length) {
  if (offset == 0 || offset >= size) return Outcome::BadOffset;
  if (length > size - out) return Outcome::Overflow;
  uint8_t* to = hist + out;
  if (offset <= out) {
    copy_match(to, offset, length);
  } else {
    // Behind a restart at the front: the reference starts in what the history held then
    // and may run on round to the front.
    const size_t from = out + size - offset;
    for (size_t i = 0; i < length; ++i)
      to[i] = from + i < size ? behind[from + i] : hist[from + i - size];
  }
  return Outcome::Done;
}

// write_copy, moving `out` past the copy.
template <size_t size>
inline Outcome put_copy(uint8_t* hist, const uint8_t* behind, size_t& out, const Copy& c) {
  const Outcome r = write_copy<size>(hist, behind, out, c.offset, c.length);
  if (r == Outcome::Done) out += c.length;
  return r;
}

// The main loop leaves this much room at the end of the history for one pass: up to six
// literals and a short copy with what it writes past its end.
constexpr size_t kRoom = 64;

// The most bits a copy code with a length of at most 31 takes.
constexpr unsigned kShortCopyBits = 27;

// Decodes one packet into the history from `out` on. `behind` holds the history from the
// write position on.
template <bool Big, bool Bits = false>
Outcome decode(const uint8_t* packet, size_t bytes, uint8_t* hist, const uint8_t* behind,
               size_t& out_pos) {
  constexpr size_t size = Variant<Big>::kSize;
  size_t out = out_pos;
  // Bits most-significant first: `buf` holds the next `cnt` bits at its top (56 to 63 after a
  // refill), `ptr` is the next byte to load; the bits taken so far are always
  // 8 * (ptr - packet) - cnt. A refill takes no branch, and its load does not wait for the
  // code being decoded.
  const uint8_t* ptr = packet;
  uint64_t buf = 0;
  unsigned cnt = 0;
  // With the flagless shifts (`Bits`), shift counts kept in registers save a copy of the
  // shifted value each time.
  unsigned k55 = 55, k63 = 63;
  if constexpr (Bits) {
    hide(k55);
    hide(k63);
  }
  auto refill = [&] {
    buf |= load_be64(ptr) >> cnt;
    ptr += (k63 & ~cnt) >> 3;  // (63 - cnt) / 8
    cnt |= 56;
  };

  // The copy once its offset field is read: `end` bits from the top of `buf` start its length
  // code. Built for each width of offset field, so that the bits it takes are a constant.
  auto copy_from = [&](auto end_bits, size_t offset) __attribute__((always_inline))->Outcome {
    constexpr unsigned end = decltype(end_bits)::value;
    const uint64_t rest = buf << end;
    // (`rest` ends in `end` zero bits, so its inverse is never zero.)
    const unsigned k = static_cast<unsigned>(__builtin_clzll(~rest));
    size_t length;
    if (__builtin_expect(k <= 3, 1)) {
      // The usual lengths (3 to 31): the value looked up, the count of bits reckoned, as the
      // next code waits for it: the offset's `end` and the length code's, which is 1 bit for
      // the lone zero (`top` clear), else 2k + 2.
      const unsigned taken = 2 * k + (end + 1) + static_cast<unsigned>(rest >> k63);
      length = kShortLength[rest >> 56] & 0xFFu;
      buf <<= taken;
      cnt -= taken;
      if (__builtin_expect(offset - 1 < out, 1)) {
        copy_match(hist + out, offset, length);
        out += length;
        return Outcome::Done;
      }
    } else {
      length = long_length<Big>(rest, k);
      if (length == 0) return Outcome::BadLength;
      const unsigned bits = end + 2 * k + 2;
      if (bits > cnt) return Outcome::Truncated;
      buf = rest << (2 * k + 2);
      cnt -= bits;
      if (offset - 1 < out && length <= size - out) {
        copy_match(hist + out, offset, length);
        out += length;
        return Outcome::Done;
      }
    }
    const Outcome r = write_copy<size>(hist, behind, out, offset, length);
    if (r == Outcome::Done) out += length;
    return r;
  };

  // Decodes a copy and writes it; Truncated when the code runs past the bits in `buf`, which
  // is then left as it was. The leading ones (two to five) pick the offset field: its width,
  // its base and where the length code starts. Compared as numbers, which takes no counting.
  auto copy = [&]() __attribute__((always_inline))->Outcome {
    constexpr auto ones = [](unsigned n) { return ~uint64_t{0} << (64 - n); };
    using std::integral_constant;
    if constexpr (Big) {
      if (buf >= ones(5)) return copy_from(integral_constant<unsigned, 11>{}, (buf >> 53) & 0x3F);
      if (buf >= ones(4))
        return copy_from(integral_constant<unsigned, 13>{}, ((buf >> 51) & 0xFF) + 64);
      if (buf >= ones(3))
        return copy_from(integral_constant<unsigned, 15>{}, ((buf >> 49) & 0x7FF) + 320);
      return copy_from(integral_constant<unsigned, 19>{}, ((buf >> 45) & 0xFFFF) + 2368);
    } else {
      if (buf >= ones(4)) return copy_from(integral_constant<unsigned, 10>{}, (buf >> 54) & 0x3F);
      if (buf >= ones(3))
        return copy_from(integral_constant<unsigned, 12>{}, ((buf >> 52) & 0xFF) + 64);
      return copy_from(integral_constant<unsigned, 16>{}, ((buf >> 48) & 0x1FFF) + 320);
    }
  };

  // While a refill leaves `ptr` within the packet, the 54 bits after the position are all the
  // packet's: whole codes, or six literals, with no check of the packet's end. And while `out`
  // is kRoom short of the end of the history, a copy of at most 31 bytes (with what it writes
  // past its end) needs no check of its length.
  const uint8_t* const last = packet + bytes;
  for (;;) {
    refill();
    if (ptr > last || out > size - kRoom) break;
    if (buf < kCopyCode) {
      // Literals: 0 + seven bits below 0x80, or 10 + seven bits from 0x80. Up to six (54 bits
      // at most), until a copy; each place in the run has its own branch, which learns the
      // runs' usual lengths.
      unsigned n = 0, long_ones = 0;
#pragma GCC unroll 6
      while (n < 6) {
        const uint64_t code = buf >> k55;
        hist[out + n] = kLiteral[code];
        const unsigned high = static_cast<unsigned>(buf >> k63);
        buf = (buf << 8) << high;
        long_ones += high;
        ++n;
        if (buf >= kCopyCode) break;
      }
      out += n;
      cnt -= 8 * n + long_ones;
      // A copy follows, decoded from what is left when a short one fits in it, else from a
      // refilled buffer.
      if (buf < kCopyCode || cnt < kShortCopyBits) continue;
      if (const Outcome r = copy(); r != Outcome::Done) {
        if (r == Outcome::Truncated) continue;
        return r;
      }
      continue;
    }
    if (const Outcome r = copy(); r != Outcome::Done) {
      if (r == Outcome::Truncated) continue;  // decoded again after a refill
      return r;
    }
  }

  // The end of the packet (or of the history), with every check.
  const uint64_t total = uint64_t{bytes} * 8;
  uint64_t consumed = 8 * uint64_t(ptr - packet) - cnt;
  // Fewer than 8 bits left can only be padding: the shortest code is an 8-bit literal.
  while (consumed + 8 <= total) {
    if (buf < kCopyCode) {
      if (out >= size) return Outcome::Overflow;
      const uint64_t high = buf >> 63;
      hist[out++] = static_cast<uint8_t>((buf >> (56 - high)) | (high << 7));
      const unsigned n = static_cast<unsigned>(8 + high);
      buf <<= n;
      cnt -= n;
      consumed += n;
    } else {
      const Copy c = read_copy<Big>(buf);
      if (c.bad) return Outcome::BadLength;
      cnt -= c.bits;
      consumed += c.bits;
      if (consumed > total) return Outcome::Truncated;
      if (const Outcome r = put_copy<size>(hist, behind, out, c); r != Outcome::Done) return r;
    }
    refill();
  }
  // A nine-bit literal cut by the end of the packet.
  if (consumed > total) return Outcome::Truncated;
  out_pos = out;
  return Outcome::Done;
}

using DecodeFn = Outcome (*)(const uint8_t*, size_t, uint8_t*, const uint8_t*, size_t&);

#ifdef TARNHOLLOW_MPPC_BIT_INSTRUCTIONS
// The same loop built for processors with bit counting, flagless shifts and byte-swapping loads
// (LZCNT, BMI1, BMI2, MOVBE: x86-64 from about 2013 on). Everything it calls is built into it; what
// is not (a debug build) runs as built for any x86-64.
#define TARNHOLLOW_BIT_TARGET __attribute__((target("lzcnt,bmi,bmi2,movbe"), flatten))
TARNHOLLOW_BIT_TARGET Outcome decode_64k_bits(const uint8_t* packet, size_t bytes, uint8_t* hist,
                                              const uint8_t* behind, size_t& out) {
  return decode<true, true>(packet, bytes, hist, behind, out);
}
TARNHOLLOW_BIT_TARGET Outcome decode_8k_bits(const uint8_t* packet, size_t bytes, uint8_t* hist,
                                             const uint8_t* behind, size_t& out) {
  return decode<false, true>(packet, bytes, hist, behind, out);
}
#undef TARNHOLLOW_BIT_TARGET

bool has_bit_instructions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool movbe = (c >> 22) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool bmi = (b >> 3) & 1, bmi2 = (b >> 8) & 1;
  if (!__get_cpuid(0x80000001, &a, &b, &c, &d)) return false;
  const bool lzcnt = (c >> 5) & 1;
  return movbe && bmi && bmi2 && lzcnt;
}
#endif

std::atomic<bool> portable_only{false};

struct Decoders {
  DecodeFn big, small;
};

Decoders pick_decoders() {
#ifdef TARNHOLLOW_MPPC_BIT_INSTRUCTIONS
  static const bool bits = has_bit_instructions();
  if (bits && !portable_only.load(std::memory_order_relaxed))
    return {decode_64k_bits, decode_8k_bits};
#endif
  return {decode<true>, decode<false>};
}

}  // namespace

void use_portable_mppc_decoder(bool portable) {
  portable_only.store(portable);
}

MppcDecompressor::MppcDecompressor()
    : history_(k64K + kSlack, 0), behind_(k64K + kSlack, 0), size_(k64K) {}

void MppcDecompressor::reset() {
  std::memset(behind_.data(), 0, size_);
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
  if ((flags & bulk::kAtFront) && pos_ != 0) {
    // The whole history now lies ahead of the write position: complete it behind the last
    // write and keep it aside.
    std::memcpy(history_.data() + pos_, behind_.data() + pos_, size - pos_);
    history_.swap(behind_);
    pos_ = 0;
  }
  if (!(flags & bulk::kCompressed)) return input;

  packet_.resize(input.size() + kPadding);
  std::memcpy(packet_.data(), input.data(), input.size());
  std::memset(packet_.data() + input.size(), 0, kPadding);
  const size_t start = pos_;
  size_t out = pos_;
  const Decoders decoders = pick_decoders();
  const Outcome outcome = (size == k64K ? decoders.big : decoders.small)(
      packet_.data(), input.size(), history_.data(), behind_.data(), out);
  switch (outcome) {
    case Outcome::Done:
      pos_ = out;
      return std::span<const uint8_t>(history_.data() + start, out - start);
    case Outcome::Truncated:
      reset();
      return malformed("truncated packet");
    case Outcome::BadLength:
      reset();
      return malformed("invalid match length");
    case Outcome::BadOffset:
      reset();
      return malformed("reference outside the history");
    case Outcome::Overflow:
      break;
  }
  reset();
  return malformed("packet overflows the history");
}

}  // namespace tarnhollow::rdp::codec
