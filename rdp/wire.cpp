/*
 * Reads and writes the little-endian integers, byte runs and UTF-16 text that PDUs are made of.
 * Reader checks the remaining length before it moves its position, so a failed read consumes
 * nothing and returns an error prefixed with the reader's own label. Writer appends to a buffer,
 * and its put functions overwrite bytes already there, which suits lengths known only later.
 */
#include "rdp/wire.hpp"

#include "rdp/errors.hpp"
#include "rdp/ntlm.hpp"

namespace tarnhollow::rdp::wire {

Unexpected<Error> Reader::error(std::string_view detail) const {
  std::string text(what_);
  text += ": ";
  text += detail;
  return fail(pdu_error(std::move(text)));
}

Result<void> Reader::need(size_t n) const {
  if (remaining() < n) return error("truncated");
  return {};
}

Result<uint8_t> Reader::u8() {
  if (auto ok = need(1); !ok) return fail(std::move(ok).error());
  return in_[pos_++];
}

Result<uint16_t> Reader::u16() {
  if (auto ok = need(2); !ok) return fail(std::move(ok).error());
  uint16_t v = uint16_t(in_[pos_] | in_[pos_ + 1] << 8);
  pos_ += 2;
  return v;
}

Result<uint16_t> Reader::u16be() {
  if (auto ok = need(2); !ok) return fail(std::move(ok).error());
  uint16_t v = uint16_t(in_[pos_] << 8 | in_[pos_ + 1]);
  pos_ += 2;
  return v;
}

Result<uint32_t> Reader::u32() {
  if (auto ok = need(4); !ok) return fail(std::move(ok).error());
  // Each byte is widened before shifting; a promoted int shifted by 24 could reach the sign bit.
  uint32_t v = uint32_t(in_[pos_]) | uint32_t(in_[pos_ + 1]) << 8 | uint32_t(in_[pos_ + 2]) << 16 |
               uint32_t(in_[pos_ + 3]) << 24;
  pos_ += 4;
  return v;
}

Result<uint64_t> Reader::u64() {
  // Checking all 8 bytes first makes both dereferences below valid and prevents a half-consumed
  // value.
  if (auto ok = need(8); !ok) return fail(std::move(ok).error());
  uint64_t lo = *u32();
  uint64_t hi = *u32();
  return lo | hi << 32;
}

Result<int32_t> Reader::i32() {
  auto v = u32();
  if (!v) return fail(std::move(v).error());
  return int32_t(*v);
}

// The result is a view into the input, so it must not outlive that buffer.
Result<std::span<const uint8_t>> Reader::bytes(size_t n) {
  if (auto ok = need(n); !ok) return fail(std::move(ok).error());
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<void> Reader::skip(size_t n) {
  if (auto ok = need(n); !ok) return ok;
  pos_ += n;
  return {};
}

// Writes exactly field bytes and keeps the last two zero as terminator. With field 8, "abcd" is
// cut to 6 bytes plus 2 zeros.
Writer& Writer::utf16_fixed(std::string_view text, size_t field) {
  if (field < 2) return zeros(field);
  auto units = ntlm::utf16le(text);
  size_t n = std::min(units.size(), field - 2) & ~size_t{1};
  out_.insert(out_.end(), units.begin(), units.begin() + long(n));
  return zeros(field - n);
}

// Both bytes must already exist, since this does not grow the buffer.
void Writer::put_u16_at(size_t at, uint16_t v) {
  out_[at] = uint8_t(v);
  out_[at + 1] = uint8_t(v >> 8);
}

void Writer::put_u32_at(size_t at, uint32_t v) {
  put_u16_at(at, uint16_t(v));
  put_u16_at(at + 2, uint16_t(v >> 16));
}

std::vector<uint8_t> utf16le(std::string_view text) {
  return ntlm::utf16le(text);
}

// Stops at the first zero unit, ignores an odd last byte and turns unpaired surrogates into
// U+FFFD.
std::string from_utf16le(std::span<const uint8_t> bytes) {
  std::string out;
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | cp >> 6));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | cp >> 12));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | cp >> 18));
      out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  };
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) { return uint32_t(bytes[2 * i] | bytes[2 * i + 1] << 8); };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

}  // namespace tarnhollow::rdp::wire
