// The JSON reader: one recursive-descent reader over text held whole or over a stream, with
// the position rules of both kept identical, and a second reader over parsed values.
//
// Positions: "error" positions count the bytes consumed on the line; "peek" positions also
// count the byte looked at but not consumed (a peeked line feed starts the next line). Errors
// raised by the record rules themselves (missing or duplicate field, invalid length, invalid
// type or value found by a field) take the position where the enclosing value stopped.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace tarnhollow::json {

namespace {

// Bytes come out of peek and next as 0 to 255, so -1 cannot be confused with one of them, not even
// with 0xFF.
constexpr int kEof = -1;
// Containers open at once, counted by enter and leave. The 128th nested one is still read and the
// 129th fails with kRecursion, which bounds the recursion of parse_any and read_struct.
// ignore_value does not count against it.
constexpr int kMaxDepth = 128;

// ---- Message pieces ----

// Decodes one UTF-8 sequence of valid text at `i`.
uint32_t next_code_point(std::string_view s, size_t& i) {
  // The lead byte alone decides the length, so the text must be UTF-8 already. "é" is C3 A9: n is
  // 2, C3 & 1F gives 3, and (3 << 6) | 29 gives 0xE9. A sequence cut off by the end of the text is
  // not read past the end, though `i` may then land beyond it, which ends the loop in quoted.
  auto c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += static_cast<size_t>(n);
  return cp;
}

// Decides which characters quoted must spell out because they would be invisible, or would change
// how the text around them is displayed. The ranges are a fixed list, not a Unicode property
// lookup. Ordinary letters and emoji such as U+1F600 fall outside it and are shown as they are.
bool shown_escaped(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD) return true;
  if ((cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
      (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
      (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F)) {
    return true;  // combining marks
  }
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) ||
      cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xE0000) {
    return true;  // format characters, private use, non-characters
  }
  return false;
}

// A text in double quotes with the escapes of a debugging display.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (shown_escaped(cp)) {
      char hex[16];
      auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
      out += "\\u{";
      out.append(hex, r.ptr);
      out += '}';
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string found_unsigned(uint64_t n) {
  return "integer `" + std::to_string(n) + "`";
}
std::string found_signed(int64_t n) {
  return "integer `" + std::to_string(n) + "`";
}
std::string found_float(double d) {
  return "floating point `" + float_text(d) + "`";
}
std::string found_bool(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}
std::string found_string(std::string_view s) {
  return "string " + quoted(s);
}

// For a value of the wrong kind, while invalid_value is for the right kind out of range. In a u64
// field, 1.5 gives "invalid type: floating point `1.5`, expected u64" and -1 gives "invalid value:
// integer `-1`, expected u64".
std::string invalid_type(const std::string& found, std::string_view expected) {
  return "invalid type: " + found + ", expected " + std::string(expected);
}
std::string invalid_value(const std::string& found, std::string_view expected) {
  return "invalid value: " + found + ", expected " + std::string(expected);
}
std::string struct_name(const RecordType& rt) {
  return "struct " + std::string(rt.name);
}
std::string struct_length(const RecordType& rt) {
  size_t n = rt.fields.size();
  return struct_name(rt) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}
std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
// The list is worded by its length: one name stands alone, two are joined by "or", and three or
// more follow "one of" with commas. The text found goes in as it is, without the escapes that
// quoted would add.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(text) + "`, expected ";
  if (names.size() == 1) {
    out += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}
std::string key_message(const char* what, std::string_view key) {
  return std::string(what) + " field `" + std::string(key) + "`";
}

// The end-of-input texts depend on what was still due. "[1" ends with kEofList because a comma or
// bracket could follow, while "[1," ends with kEofValue because an element had to come.
const char* const kEofList = "EOF while parsing a list";
const char* const kEofObject = "EOF while parsing an object";
const char* const kEofString = "EOF while parsing a string";
const char* const kEofValue = "EOF while parsing a value";
const char* const kExpectedColon = "expected `:`";
const char* const kExpectedListEnd = "expected `,` or `]`";
const char* const kExpectedObjectEnd = "expected `,` or `}`";
const char* const kExpectedIdent = "expected ident";
const char* const kExpectedValue = "expected value";
const char* const kInvalidEscape = "invalid escape";
const char* const kInvalidNumber = "invalid number";
const char* const kOutOfRange = "number out of range";
const char* const kInvalidCodePoint = "invalid unicode code point";
const char* const kControl = "control character (\\u0000-\\u001F) found while parsing a string";
const char* const kKeyString = "key must be a string";
const char* const kLoneSurrogate = "lone leading surrogate in hex escape";
const char* const kTrailingComma = "trailing comma";
const char* const kTrailing = "trailing characters";
const char* const kHexEnd = "unexpected end of hex escape";
const char* const kRecursion = "recursion limit exceeded";

Error read_error(std::string message, size_t line, size_t column) {
  std::string text = message;
  if (line != 0) {
    text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return Error::of(ReadError{std::move(message), line, column}, std::move(text));
}

// ---- The byte reader ----

struct Fail {
  // Thrown inside Reader and turned into an Error by run. Syntax errors set their position when
  // thrown. Record-rule errors such as a missing field leave `positioned` false, so that an
  // enclosing reader can stamp them once the container has been closed.
  std::string message;
  bool positioned = false;
  size_t line = 0;
  size_t column = 0;
  bool stream = false;  // the source failed; its error is kept by the reader
};

struct Num {
  enum Kind { U, I, F } kind = U;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

struct Pos {
  // The line counts from 1; the column counts bytes, not characters, so "é" moves it by two.
  size_t line, column;
};

// Reads one document from a text or a Source. Everything goes through peek and discard, which keep
// the position. On top of them, parse_any builds a Value, the read_ methods store straight into a
// record's slots, and the ignore_ methods check and skip a value nobody asked for. Failures travel
// as a thrown Fail up to run, which makes the Result. An instance serves a single document, since
// its input state is never rewound.
class Reader {
 public:
  // The whole text is already in view, so eof_ starts true and fill never asks for more. The text
  // is not copied and must outlive the Reader.
  explicit Reader(std::string_view text) : data_(text.data()), len_(text.size()), eof_(true) {}
  explicit Reader(Source& source) : source_(&source) {
    buffer_.resize(8192);
    data_ = buffer_.data();
  }
  // Both buffers can hold secrets from the document: buffer_ the raw stream bytes, scratch_ the
  // last decoded string. They are wiped before their storage is released.
  ~Reader() {
    wipe(buffer_);
    wipe(scratch_);
  }
  // When reading a stream, data_ points into this object's own buffer_, so a copy would read from
  // the original's storage.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<Value> parse_value_document() {
    return run<Value>([&](Value& v) { v = parse_any(); });
  }
  // Fields are stored in `out` as they are read, so after a failure `out` may hold those that came
  // before it. The bool given to run is only a placeholder, because the result goes through `out`.
  Status read_record_document(const RecordType& rt, void* out) {
    auto r = run<bool>([&](bool&) { read_struct(rt, out); });
    if (!r) return fail(std::move(r).error());
    return {};
  }

 private:
  template <class T, class F>
  Result<T> run(F&& body) {
    // The one place where a Fail becomes an Error. end() runs inside the same try, so a good value
    // followed by anything but white space is still a failure. A stream failure gives back the
    // source's own error, with no position added.
    T value{};
    try {
      body(value);
      end();
    } catch (Fail& f) {
      if (f.stream) return fail(std::move(stream_error_));
      if (!f.positioned) fix(f);
      return fail(read_error(std::move(f.message), f.line, f.column));
    }
    return value;
  }

  // -- input --

  bool fill() {
    if (eof_) return false;
    if (!source_) {
      eof_ = true;
      return false;
    }
    // Called only when the buffer is used up, so its contents can be overwritten. pos_ restarts at
    // 0 while consumed_ and line_start_ go on counting, which keeps positions independent of how
    // the source cuts its chunks.
    auto n = source_->read(buffer_.data(), buffer_.size());
    if (!n) {
      stream_error_ = std::move(n).error();
      // Set before the throw, so that code which catches the Fail and looks at the input again
      // sees the end and does not call the failed source once more.
      eof_ = true;
      throw Fail{"", false, 0, 0, true};
    }
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    // Keeps len_ within buffer_ even when a source reports more bytes than it was given room for.
    len_ = std::min(*n, buffer_.size());
    return true;
  }
  int peek() {
    if (pos_ == len_ && !fill()) return kEof;
    // The cast keeps bytes from 0x80 up positive. As a signed char, 0xFF would become -1 and look
    // like kEof.
    return static_cast<unsigned char>(data_[pos_]);
  }
  int peek_or_null() {
    // Turns the end of input into 0, which is neither digit, sign, point nor exponent letter, so
    // number loops stop without a separate test. A NUL byte looks the same here, so where the two
    // need different messages, peek is used.
    int c = peek();
    return c == kEof ? 0 : c;
  }
  void discard() {
    // Needs a byte in view, so a peek that did not return kEof must come first. After a line feed,
    // line_start_ equals consumed_, and so the column starts again at 0.
    auto c = data_[pos_++];
    ++consumed_;
    if (c == '\n') {
      ++line_;
      line_start_ = consumed_;
    }
  }
  int next() {
    int c = peek();
    if (c != kEof) discard();
    return c;
  }
  int next_or_null() {
    int c = next();
    return c == kEof ? 0 : c;
  }

  Pos position() const { return {line_, consumed_ - line_start_}; }
  Pos peek_position() const {
    // Reads no further input: with nothing in view, because the input ended or the chunk is used
    // up, it equals position(). With "ab" consumed and "c" in view, position() gives column 2 and
    // this gives column 3.
    if (pos_ == len_) return position();
    if (data_[pos_] == '\n') return {line_ + 1, 0};
    return {line_, consumed_ + 1 - line_start_};
  }

  [[noreturn]] void error(const char* message) {
    Pos p = position();
    throw Fail{message, true, p.line, p.column};
  }
  [[noreturn]] void peek_error(const char* message) {
    Pos p = peek_position();
    throw Fail{message, true, p.line, p.column};
  }
  Fail error_at(const char* message, Pos p) { return Fail{message, true, p.line, p.column}; }
  void fix(Fail& f) {
    // A position set at the throw is more exact and is kept. Because of this, each enclosing level
    // can call it, and only the innermost one has an effect.
    if (f.positioned || f.stream) return;
    Pos p = position();
    f.positioned = true;
    f.line = p.line;
    f.column = p.column;
  }

  int skip_ws() {
    for (;;) {
      // Returns the first byte that is not white space and leaves it unconsumed, or kEof. Callers
      // branch on the result and discard it themselves.
      int c = peek();
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        discard();
      } else {
        return c;
      }
    }
  }

  void end() {
    if (skip_ws() != kEof) peek_error(kTrailing);
  }

  void enter() {
    // Checked before counting and before the bracket is consumed, so the reported position
    // includes the bracket that goes too deep.
    if (depth_ == kMaxDepth) peek_error(kRecursion);
    ++depth_;
  }
  void leave() { --depth_; }

  void parse_ident(const char* rest) {
    // The caller has consumed the first letter. "nul" fails with kEofValue and "nulx" with
    // kExpectedIdent at column 4. What follows the word is not looked at: in "nullx" the x is
    // refused later, by whoever expects a comma, a closing bracket or the end.
    for (const char* p = rest; *p; ++p) {
      int c = next();
      if (c == kEof) error(kEofValue);
      if (c != *p) error(kExpectedIdent);
    }
  }

  // -- strings --

  // Appends to the scratch buffer; growing it wipes the old storage (it may hold secrets).
  void scratch_push(char c) {
    // Growing by hand means push_back below never reallocates, which would free the old storage
    // unwiped. The old bytes are wiped before the swap, since `bigger` then owns that storage and
    // releases it.
    if (scratch_.size() == scratch_.capacity()) {
      std::string bigger;
      bigger.reserve(std::max<size_t>(64, scratch_.capacity() * 2));
      bigger.assign(scratch_);
      wipe(scratch_);
      scratch_.swap(bigger);
    }
    scratch_.push_back(c);
  }
  void push_code_point(uint32_t cp) {
    // Writes the code point as one to four UTF-8 bytes. U+1F600 becomes F0 9F 98 80. Surrogates
    // must not arrive here; parse_escape has refused or joined them.
    if (cp < 0x80) {
      scratch_push(static_cast<char>(cp));
    } else if (cp < 0x800) {
      scratch_push(static_cast<char>(0xC0 | (cp >> 6)));
      scratch_push(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      scratch_push(static_cast<char>(0xE0 | (cp >> 12)));
      scratch_push(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      scratch_push(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      scratch_push(static_cast<char>(0xF0 | (cp >> 18)));
      scratch_push(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      scratch_push(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      scratch_push(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  int next_or_eof_string() {
    int c = next();
    if (c == kEof) error(kEofString);
    return c;
  }
  static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits; the error points at the first character that is not one.
  uint32_t decode_hex_escape() {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hex_value(next_or_eof_string());
      if (v < 0) error(kInvalidEscape);
      n = (n << 4) | static_cast<uint32_t>(v);
    }
    return n;
  }
  void parse_escape() {
    int c = next_or_eof_string();
    switch (c) {
      case '"':
        scratch_push('"');
        return;
      case '\\':
        scratch_push('\\');
        return;
      case '/':
        scratch_push('/');
        return;
      case 'b':
        scratch_push('\b');
        return;
      case 'f':
        scratch_push('\f');
        return;
      case 'n':
        scratch_push('\n');
        return;
      case 'r':
        scratch_push('\r');
        return;
      case 't':
        scratch_push('\t');
        return;
      case 'u':
        break;
      default:
        error(kInvalidEscape);
    }
    uint32_t n = decode_hex_escape();
    // A low half cannot come first, and a surrogate on its own has no UTF-8 form. Other values
    // outside D800 to DBFF are complete characters and are stored at once.
    if (n >= 0xDC00 && n <= 0xDFFF) error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      push_code_point(n);
      return;
    }
    int c1 = peek();
    if (c1 == kEof) error(kEofString);
    discard();
    if (c1 != '\\') error(kHexEnd);
    int c2 = peek();
    if (c2 == kEof) error(kEofString);
    discard();
    if (c2 != 'u') error(kHexEnd);
    uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error(kLoneSurrogate);
    push_code_point((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }
  // After the opening quote: the decoded text, in the scratch buffer.
  const std::string& parse_str() {
    // The returned reference is to scratch_ and lasts only until the next string is parsed, so
    // callers copy or use it before reading on.
    scratch_.clear();
    for (;;) {
      int c = next_or_eof_string();
      if (c == '"') break;
      if (c == '\\') {
        parse_escape();
      } else if (c < 0x20) {
        error(kControl);
      } else {
        scratch_push(static_cast<char>(c));
      }
    }
    // Checked once over the finished text, because raw bytes from 0x80 up were stored unexamined.
    // The failure is therefore reported after the closing quote, not at the bad byte.
    if (!is_utf8(scratch_)) error(kInvalidCodePoint);
    return scratch_;
  }
  void ignore_escape() {
    int c = next_or_eof_string();
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return;
      case 'u':
        // The digits are checked but their value is dropped, so surrogate halves are not paired in
        // skipped strings. parse_escape, which has to store the character, does pair them.
        decode_hex_escape();
        return;
      default:
        error(kInvalidEscape);
    }
  }
  void ignore_str() {
    for (;;) {
      int c = peek();
      if (c == kEof) error(kEofString);
      if (c == '"') {
        discard();
        return;
      }
      if (c == '\\') {
        discard();
        ignore_escape();
      } else if (c < 0x20) {
        error(kControl);  // at the byte, not after it
      } else {
        discard();
      }
    }
  }

  // -- numbers --

  static bool overflows(uint64_t a, uint64_t d, uint64_t max) {
    // Tells whether a * 10 + d would exceed max without computing it. For u64, max / 10 is
    // 1844674407370955161 and max % 10 is 5, so after that prefix a 5 still fits and a 6 does not.
    return a >= max / 10 && (a > max / 10 || d > max % 10);
  }

  double f64_from_parts(bool positive, uint64_t significand, int32_t exponent) {
    // The number is rebuilt as an integer with an exponent, so 1.5 arrives as 15 and -1 and is
    // read as "15e-1". With no decimal point in it, strtod does not depend on the locale. At most
    // 20 digits, the e, 11 characters of exponent and the final NUL fit in 48.
    char text[48];
    auto r = std::to_chars(text, text + 24, significand);
    *r.ptr++ = 'e';
    r = std::to_chars(r.ptr, text + sizeof text - 1, exponent);
    *r.ptr = '\0';
    double f = std::strtod(text, nullptr);
    // Only overflow is refused. A number too small for a double, such as 1e-400, becomes zero and
    // keeps its sign.
    if (std::isinf(f)) error(kOutOfRange);
    return positive ? f : -f;
  }
  double parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
    // The exponent no longer fits an int32, so the outcome is known without computing it.
    // 1e99999999999 is out of range, while 0e99999999999 and 1e-99999999999 are zero. The
    // remaining digits are still consumed, so reading goes on after the number.
    if (!zero_significand && positive_exp) error(kOutOfRange);
    while (peek_or_null() >= '0' && peek_or_null() <= '9') discard();
    return positive ? 0.0 : -0.0;
  }
  double parse_exponent(bool positive, uint64_t significand, int32_t starting) {
    discard();
    bool positive_exp = true;
    int c = peek_or_null();
    if (c == '+') {
      discard();
    } else if (c == '-') {
      discard();
      positive_exp = false;
    }
    int first = next();
    if (first == kEof) error(kEofValue);
    if (first < '0' || first > '9') error(kInvalidNumber);
    int32_t exp = first - '0';
    for (;;) {
      int d = peek_or_null();
      if (d < '0' || d > '9') break;
      discard();
      if (overflows(static_cast<uint64_t>(exp), static_cast<uint64_t>(d - '0'),
                    std::numeric_limits<int32_t>::max())) {
        return parse_exponent_overflow(positive, significand == 0, positive_exp);
      }
      exp = exp * 10 + (d - '0');
    }
    // `starting` is what the digits before the e already contributed. For 1.25e3 the significand
    // is 125, `starting` is -2 and exp is 3, which gives 125e1. The sum is taken in 64 bits
    // because two int32 values can overflow 32, and is then clamped back.
    int64_t final_exp = positive_exp ? int64_t(starting) + exp : int64_t(starting) - exp;
    final_exp = std::clamp<int64_t>(final_exp, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max());
    return f64_from_parts(positive, significand, static_cast<int32_t>(final_exp));
  }
  // The significand is full, so further fraction digits are dropped. They stand after the point
  // and lie below the digits kept, so the exponent does not change.
  double parse_decimal_overflow(bool positive, uint64_t significand, int32_t exponent) {
    while (peek_or_null() >= '0' && peek_or_null() <= '9') discard();
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
  }
  double parse_decimal(bool positive, uint64_t significand, int32_t before) {
    discard();
    int32_t after = 0;
    for (;;) {
      int c = peek_or_null();
      if (c < '0' || c > '9') break;
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (overflows(significand, d, std::numeric_limits<uint64_t>::max())) {
        return parse_decimal_overflow(positive, significand, before + after);
      }
      discard();
      significand = significand * 10 + d;
      // Each fraction digit joins the significand and lowers the exponent by one, so 3.14 ends as
      // 314 with -2. `before` is not zero only when parse_long_integer had already dropped digits.
      --after;
    }
    // A point needs at least one digit after it: "1.x" is an invalid number, while "1." at the end
    // of the input is reported as an unexpected end.
    if (after == 0) {
      if (peek() != kEof) peek_error(kInvalidNumber);
      peek_error(kEofValue);
    }
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, before + after);
    return f64_from_parts(positive, significand, before + after);
  }
  double parse_long_integer(bool positive, uint64_t significand) {
    int32_t exponent = 0;
    for (;;) {
      int c = peek_or_null();
      if (c >= '0' && c <= '9') {
        discard();
        // The integer digit that did not fit is dropped and scales the result by ten instead.
        // 18446744073709551616 becomes 1844674407370955161 with exponent 1.
        if (exponent < std::numeric_limits<int32_t>::max()) ++exponent;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent);
      } else {
        return f64_from_parts(positive, significand, exponent);
      }
    }
  }
  Num parse_number(bool positive, uint64_t significand) {
    int c = peek_or_null();
    if (c == '.') return Num{Num::F, 0, 0, parse_decimal(positive, significand, 0)};
    if (c == 'e' || c == 'E') return Num{Num::F, 0, 0, parse_exponent(positive, significand, 0)};
    if (positive) return Num{Num::U, significand};
    // Negates in unsigned arithmetic, which cannot overflow. 5 gives -5 and 2^63 gives the
    // smallest i64, both kept as I. 0 gives 0 and 2^63 + 1 wraps to a positive number, and so both
    // take the next line.
    auto neg = static_cast<int64_t>(0 - significand);
    // Minus zero and integers below the i64 range become floating point.
    if (neg >= 0) return Num{Num::F, 0, 0, -static_cast<double>(significand)};
    return Num{Num::I, 0, neg};
  }
  // After an optional minus sign.
  Num parse_integer(bool positive) {
    int c = next();
    if (c == kEof) error(kEofValue);
    if (c == '0') {
      // A leading zero must be the whole integer part: 0, 0.5 and 0e1 are read, 01 is not.
      int p = peek_or_null();
      if (p >= '0' && p <= '9') peek_error(kInvalidNumber);
      return parse_number(positive, 0);
    }
    if (c < '1' || c > '9') error(kInvalidNumber);
    uint64_t significand = static_cast<uint64_t>(c - '0');
    for (;;) {
      int p = peek_or_null();
      if (p < '0' || p > '9') return parse_number(positive, significand);
      uint64_t d = static_cast<uint64_t>(p - '0');
      // The digit that would overflow is still unconsumed here, and parse_long_integer counts it
      // as the first one dropped. From there on the number is floating point, even if it has
      // neither point nor exponent.
      if (overflows(significand, d, std::numeric_limits<uint64_t>::max())) {
        return Num{Num::F, 0, 0, parse_long_integer(positive, significand)};
      }
      discard();
      significand = significand * 10 + d;
    }
  }
  static std::string found_number(const Num& n) {
    switch (n.kind) {
      case Num::U:
        return found_unsigned(n.u);
      case Num::I:
        return found_signed(n.i);
      case Num::F:
        return found_float(n.f);
    }
    return {};
  }

  void ignore_exponent() {
    discard();
    int c = peek_or_null();
    if (c == '+' || c == '-') discard();
    c = next_or_null();
    if (c < '0' || c > '9') error(kInvalidNumber);
    while (peek_or_null() >= '0' && peek_or_null() <= '9') discard();
  }
  void ignore_decimal() {
    discard();
    bool digit = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      discard();
      digit = true;
    }
    if (!digit) peek_error(kInvalidNumber);
    int c = peek_or_null();
    if (c == 'e' || c == 'E') ignore_exponent();
  }
  void ignore_integer() {
    // Follows the grammar of parse_integer without computing a value, so there is no range to
    // exceed: 1e999 can be skipped, though it fails where its value is wanted.
    int c = next_or_null();
    if (c == '0') {
      int p = peek_or_null();
      if (p >= '0' && p <= '9') peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') discard();
    } else {
      error(kInvalidNumber);
    }
    c = peek_or_null();
    if (c == '.') {
      ignore_decimal();
    } else if (c == 'e' || c == 'E') {
      ignore_exponent();
    }
  }

  // Skips one well-formed value of any depth (kept iterative: skipped values have no depth
  // limit and must not exhaust the stack).
  void ignore_value() {
    // `enclosing` is the container of the value about to be read and `frames` the ones further
    // out. For [1,{"a":2}], reading the 2 has `enclosing` at '{' and `frames` holding '['. The
    // closing brace then pops '[', and the last bracket finds `frames` empty and returns.
    std::vector<char> frames;
    std::optional<char> enclosing;
    for (;;) {
      int c = skip_ws();
      if (c == kEof) peek_error(kEofValue);
      std::optional<char> frame;
      switch (c) {
        case 'n':
          discard();
          parse_ident("ull");
          break;
        case 't':
          discard();
          parse_ident("rue");
          break;
        case 'f':
          discard();
          parse_ident("alse");
          break;
        case '-':
          discard();
          ignore_integer();
          break;
        case '"':
          discard();
          ignore_str();
          break;
        case '[':
        case '{':
          if (enclosing) frames.push_back(*enclosing);
          enclosing.reset();
          discard();
          frame = static_cast<char>(c);
          break;
        default:
          if (c >= '0' && c <= '9') {
            ignore_integer();
            break;
          }
          peek_error(kExpectedValue);
      }
      bool accept_comma;
      char current;
      if (frame) {
        // Right after an opening bracket only a value, a key or the closing bracket may come; a
        // comma is accepted once one item has been read.
        accept_comma = false;
        current = *frame;
      } else if (enclosing) {
        accept_comma = true;
        current = *enclosing;
        enclosing.reset();
      } else if (!frames.empty()) {
        accept_comma = true;
        current = frames.back();
        frames.pop_back();
      } else {
        return;
      }
      // Finds what follows a finished value or an opening bracket. A closing bracket finishes the
      // container around it too, so the loop goes on outward until a comma, a new item or the
      // outermost end.
      for (;;) {
        int p = skip_ws();
        if (p == ',' && accept_comma) {
          discard();
          break;
        }
        if ((p == ']' && current == '[') || (p == '}' && current == '{')) {
          discard();
          if (frames.empty()) return;
          current = frames.back();
          frames.pop_back();
          accept_comma = true;
          continue;
        }
        if (p == kEof) peek_error(current == '[' ? kEofList : kEofObject);
        if (accept_comma) peek_error(current == '[' ? kExpectedListEnd : kExpectedObjectEnd);
        break;
      }
      if (current == '{') {
        int p = skip_ws();
        if (p == kEof) peek_error(kEofObject);
        if (p != '"') peek_error(kKeyString);
        discard();
        ignore_str();
        p = skip_ws();
        if (p == kEof) peek_error(kEofObject);
        if (p != ':') peek_error(kExpectedColon);
        discard();
      }
      enclosing = current;
    }
  }

  // A failure found by a field's reader: it describes the value at hand, positioned after it.
  [[noreturn]] void peek_invalid_type(std::string_view expected) {
    // The end of input counts as 0 here and would be reported as kExpectedValue, so callers rule
    // it out first. Words, strings and numbers are read in full so that the message can show them,
    // and a malformed one fails with its own syntax error instead. A container is named without
    // being consumed, so its position stays before the bracket.
    int c = peek_or_null();
    std::string found;
    switch (c) {
      case 'n':
        discard();
        parse_ident("ull");
        found = "null";
        break;
      case 't':
        discard();
        parse_ident("rue");
        found = found_bool(true);
        break;
      case 'f':
        discard();
        parse_ident("alse");
        found = found_bool(false);
        break;
      case '-':
        discard();
        found = found_number(parse_integer(false));
        break;
      case '"':
        discard();
        found = found_string(parse_str());
        break;
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        if (c >= '0' && c <= '9') {
          found = found_number(parse_integer(true));
          break;
        }
        peek_error(kExpectedValue);
    }
    Pos p = position();
    throw Fail{invalid_type(found, expected), true, p.line, p.column};
  }

  // -- structure --

  void parse_colon() {
    int c = skip_ws();
    if (c == ':') {
      discard();
      return;
    }
    if (c == kEof) peek_error(kEofObject);
    peek_error(kExpectedColon);
  }
  void end_seq() {
    int c = skip_ws();
    if (c == ']') {
      discard();
      return;
    }
    if (c == ',') {
      discard();
      // Reached when an array holds more elements than its record has fields, as [1,2,3] does for
      // two. The look past the comma only chooses between a trailing comma and trailing
      // characters; if it fails, `p` stays kEof and the second is reported.
      int p = kEof;
      try {
        p = skip_ws();
      } catch (Fail&) {
      }
      if (p == ']') peek_error(kTrailingComma);
      peek_error(kTrailing);
    }
    if (c == kEof) peek_error(kEofList);
    peek_error(kTrailing);
  }
  void end_map() {
    int c = skip_ws();
    if (c == '}') {
      discard();
      return;
    }
    if (c == ',') peek_error(kTrailingComma);
    if (c == kEof) peek_error(kEofObject);
    peek_error(kTrailing);
  }
  // Inside an array: whether another element follows (and stands at its first byte).
  bool has_next_element(bool& first) {
    int c = skip_ws();
    if (c == kEof) peek_error(kEofList);
    // The bracket is left for end_seq to consume. Asking again at the end therefore gives false
    // again, which struct_from_seq relies on when several fields may be left out.
    if (c == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (c != ',') peek_error(kExpectedListEnd);
    discard();
    c = skip_ws();
    if (c == ']') peek_error(kTrailingComma);
    if (c == kEof) peek_error(kEofValue);
    return true;
  }
  // Inside an object: whether another member follows; if so, its key is in the scratch buffer.
  bool next_key(bool& first) {
    int c = skip_ws();
    if (c == '}') return false;
    if (c == kEof) peek_error(kEofObject);
    if (!first) {
      if (c != ',') peek_error(kExpectedObjectEnd);
      discard();
      // A closing brace seen from here on follows a comma and is a trailing comma. An empty object
      // has already returned above.
      c = skip_ws();
    }
    first = false;
    if (c == '"') {
      discard();
      parse_str();
      return true;
    }
    if (c == '}') peek_error(kTrailingComma);
    if (c == kEof) peek_error(kEofValue);
    peek_error(kKeyString);
  }

  // Runs `body` inside '[' or '{' (already peeked) and closes the container; a failure of the
  // body still lets the container's end be looked at, which moves where it is reported.
  template <class Body>
  void container(bool array, Body&& body) {
    enter();
    discard();
    // The failure is held while the closing bracket is tried, and then thrown on. In {"a":1} with
    // a field b missing, the brace is consumed first, so the failure is placed at column 7. A
    // second failure found on the way is dropped in favour of the first, and a failed stream is
    // not read further.
    std::optional<Fail> failed;
    try {
      body();
    } catch (Fail& f) {
      failed = std::move(f);
    }
    leave();
    if (failed) {
      if (!failed->stream) {
        try {
          array ? end_seq() : end_map();
        } catch (Fail&) {
        }
      }
      throw std::move(*failed);
    }
    array ? end_seq() : end_map();
  }

  // Reads one value into a fresh Value.
  Value parse_any() {
    int c = skip_ws();
    if (c == kEof) peek_error(kEofValue);
    switch (c) {
      case 'n':
        discard();
        parse_ident("ull");
        return Value();
      case 't':
        discard();
        parse_ident("rue");
        return Value::boolean(true);
      case 'f':
        discard();
        parse_ident("alse");
        return Value::boolean(false);
      case '-':
        discard();
        return number_value(parse_integer(false));
      case '"':
        discard();
        return Value::string(parse_str());
      case '[': {
        Value::Array items;
        container(true, [&] {
          bool first = true;
          while (has_next_element(first)) items.push_back(parse_any());
        });
        return Value::array(std::move(items));
      }
      case '{': {
        Value::Object members;
        std::unordered_map<std::string, size_t> index;  // a key read again keeps its place
        container(false, [&] {
          bool first = true;
          while (next_key(first)) {
            // Copied because reading the value may parse more strings into scratch_.
            std::string key = scratch_;
            parse_colon();
            Value v = parse_any();
            // try_emplace copies the key, so it can still be moved into the member.
            // {"a":1,"b":2,"a":3} gives a = 3 and then b = 2, found through the index without
            // searching the members.
            auto [it, inserted] = index.try_emplace(key, members.size());
            if (inserted) {
              members.push_back(Member{std::move(key), std::move(v)});
            } else {
              members[it->second].value = std::move(v);
            }
          }
        });
        return Value::object(std::move(members));
      }
      default:
        if (c >= '0' && c <= '9') return number_value(parse_integer(true));
        peek_error(kExpectedValue);
    }
  }
  static Value number_value(const Num& n) {
    switch (n.kind) {
      case Num::U:
        return Value::unsigned_number(n.u);
      case Num::I:
        return Value::signed_number(n.i);
      case Num::F:
        return Value::float_number(n.f);
    }
    return Value();
  }

  // -- records --

  void read_struct(const RecordType& rt, void* out) {
    int c = skip_ws();
    if (c == kEof) peek_error(kEofValue);
    try {
      // A record may be written as an object, matched by key, or as an array, matched by the order
      // of the field table. Failures the field rules left without a position get it here, after
      // the container has been closed, so an outer record does not move them.
      if (c == '[') {
        container(true, [&] { struct_from_seq(rt, out); });
      } else if (c == '{') {
        container(false, [&] { struct_from_map(rt, out); });
      } else {
        peek_invalid_type(struct_name(rt));
      }
    } catch (Fail& f) {
      fix(f);
      throw;
    }
  }

  void struct_from_map(const RecordType& rt, void* out) {
    std::vector<bool> seen(rt.fields.size());
    bool first = true;
    while (next_key(first)) {
      size_t idx = rt.fields.size();
      for (size_t i = 0; i < rt.fields.size(); ++i) {
        if (rt.fields[i].key == std::string_view(scratch_)) {
          idx = i;
          break;
        }
      }
      if (idx == rt.fields.size()) {
        // An unknown key is not a failure: its value must be well formed and is then dropped.
        parse_colon();
        ignore_value();
        continue;
      }
      const Field& field = rt.fields[idx];
      // Refused, unlike in parse_any, where the last value wins. The check comes before the value
      // is read, so a first value already stored is not overwritten.
      if (seen[idx]) throw Fail{key_message("duplicate", field.key)};
      seen[idx] = true;
      parse_colon();
      read_field(field, out);
    }
    // Runs in table order, so of several missing fields the first in the table is named. Fields
    // that are not Required keep what `out` held before.
    for (size_t i = 0; i < rt.fields.size(); ++i) {
      if (!seen[i] && rt.fields[i].presence == Presence::Required) {
        throw Fail{key_message("missing", rt.fields[i].key)};
      }
    }
  }

  void struct_from_seq(const RecordType& rt, void* out) {
    bool first = true;
    for (size_t i = 0; i < rt.fields.size(); ++i) {
      const Field& field = rt.fields[i];
      if (has_next_element(first)) {
        read_field(field, out);
      } else if (!field.may_omit) {
        // Elements fill the fields in table order, and `i` is also the number read so far. With
        // three fields that must all be there, [1] gives "invalid length 1" and names three
        // elements as expected. Surplus elements are left for end_seq to refuse.
        throw Fail{invalid_length(i, struct_length(rt))};
      }
    }
  }

  void read_field(const Field& field, void* record) {
    if (field.presence == Presence::Optional) {
      // A null leaves the slot as it was, yet the field still counts as seen, so giving it again
      // is a duplicate. No other presence takes null this way; there it reaches read_typed as a
      // value.
      if (skip_ws() == 'n') {
        discard();
        parse_ident("ull");
        return;
      }
    }
    read_typed(field.type, field.slot(record));
  }

  void read_string_into(const Type& type, void* slot, std::string_view expected) {
    int c = skip_ws();
    if (c == kEof) peek_error(kEofValue);
    try {
      if (c != '"') peek_invalid_type(expected);
      discard();
      // Refers to scratch_, so each case must store the text before anything else is parsed.
      const std::string& s = parse_str();
      switch (type.kind) {
        case Kind::Text:
          *static_cast<std::string*>(slot) = s;
          break;
        case Kind::Secret:
          static_cast<SecretString*>(slot)->assign(s);
          break;
        case Kind::Path:
          *static_cast<std::filesystem::path*>(slot) = s;
          break;
        default:
          break;
      }
    } catch (Fail& f) {
      fix(f);
      throw;
    }
  }

  void read_typed(const Type& type, void* slot) {
    switch (type.kind) {
      case Kind::Text:
      case Kind::Secret:
        return read_string_into(type, slot, "a string");
      case Kind::Path:
        return read_string_into(type, slot, "path string");
      case Kind::Bool: {
        int c = skip_ws();
        if (c == kEof) peek_error(kEofValue);
        if (c == 't') {
          discard();
          parse_ident("rue");
          *static_cast<bool*>(slot) = true;
        } else if (c == 'f') {
          discard();
          parse_ident("alse");
          *static_cast<bool*>(slot) = false;
        } else {
          peek_invalid_type("a boolean");
        }
        return;
      }
      case Kind::I64:
      case Kind::U64:
        return read_integer(type.kind == Kind::U64, slot);
      case Kind::Enum:
        return read_enum(*type.enumeration, slot);
      case Kind::Record:
        return read_struct(*type.record, slot);
      case Kind::List: {
        int c = skip_ws();
        if (c == kEof) peek_error(kEofValue);
        try {
          if (c != '[') peek_invalid_type("a sequence");
          container(true, [&] {
            bool first = true;
            while (has_next_element(first)) {
              // The table's `element` supplies the place for each record, and reading fills it
              // directly, so elements read before a failure stay in the list.
              read_struct(*type.record, type.element(slot, std::string()));
            }
          });
        } catch (Fail& f) {
          fix(f);
          throw;
        }
        return;
      }
      case Kind::Map: {
        int c = skip_ws();
        if (c == kEof) peek_error(kEofValue);
        try {
          if (c != '{') peek_invalid_type("a map");
          container(false, [&] {
            bool first = true;
            while (next_key(first)) {
              // The key is taken out of scratch_ before the record behind it is read, as that
              // record's own keys overwrite it. Repeated keys are not refused here; `element` is
              // simply asked again.
              std::string key = scratch_;
              parse_colon();
              read_struct(*type.record, type.element(slot, std::move(key)));
            }
          });
        } catch (Fail& f) {
          fix(f);
          throw;
        }
        return;
      }
    }
  }

  void read_integer(bool unsigned_wanted, void* slot) {
    const char* expected = unsigned_wanted ? "u64" : "i64";
    int c = skip_ws();
    if (c == kEof) peek_error(kEofValue);
    Num n;
    if (c == '-') {
      discard();
      n = parse_integer(false);
    } else if (c >= '0' && c <= '9') {
      n = parse_integer(true);
    } else {
      peek_invalid_type(expected);
    }
    // Taken right after the number, so that range and type failures point at its last byte.
    Pos p = position();
    auto fail_with = [&](std::string message) -> Fail {
      return Fail{std::move(message), true, p.line, p.column};
    };
    // Any number read as floating point is refused, even a whole one: 2.0, 1e3, -0 and integers
    // too large for u64.
    if (n.kind == Num::F) throw fail_with(invalid_type(found_float(n.f), expected));
    if (unsigned_wanted) {
      if (n.kind == Num::I) throw fail_with(invalid_value(found_signed(n.i), expected));
      *static_cast<uint64_t*>(slot) = n.u;
    } else {
      if (n.kind == Num::U) {
        // Numbers from 2^63 to the u64 maximum are read as U but do not fit an i64 slot. Below
        // that, the cast keeps the value.
        if (n.u > uint64_t(std::numeric_limits<int64_t>::max())) {
          throw fail_with(invalid_value(found_unsigned(n.u), expected));
        }
        *static_cast<int64_t*>(slot) = static_cast<int64_t>(n.u);
      } else {
        *static_cast<int64_t*>(slot) = n.i;
      }
    }
  }

  size_t variant_of(const EnumType& e, const std::string& text) {
    for (size_t i = 0; i < e.names.size(); ++i) {
      // The comparison is exact, case included. `text` usually is scratch_ itself, so nothing may
      // be parsed before the index is returned.
      if (e.names[i] == std::string_view(text)) return i;
    }
    Pos p = position();
    throw Fail{unknown_variant(text, e.names), true, p.line, p.column};
  }

  void read_enum(const EnumType& e, void* slot) {
    int c = skip_ws();
    if (c == '"') {
      discard();
      // A variant is written either as "name" or as {"name":null}. Both go through variant_of; the
      // object form stores the variant only after its closing brace, so a broken one leaves the
      // slot untouched.
      e.set(slot, variant_of(e, parse_str()));
      return;
    }
    if (c == kEof) peek_error(kEofValue);
    if (c != '{') peek_error(kExpectedValue);
    enter();
    discard();
    int k = skip_ws();
    if (k == kEof) peek_error(kEofValue);
    if (k == '}') peek_error(kExpectedValue);
    if (k != '"') peek_error(kKeyString);
    discard();
    size_t variant = variant_of(e, parse_str());
    parse_colon();
    int v = skip_ws();
    if (v == kEof) peek_error(kEofValue);
    if (v == 'n') {
      discard();
      parse_ident("ull");
    } else {
      peek_invalid_type("unit");
    }
    leave();
    int end = skip_ws();
    if (end == '}') {
      discard();
      e.set(slot, variant);
      return;
    }
    if (end == kEof) error(kEofObject);
    error(kExpectedValue);
  }

  // input state
  Source* source_ = nullptr;
  std::string buffer_;
  const char* data_ = nullptr;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  Error stream_error_;
  // position of the next byte to consume
  size_t consumed_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;

  int depth_ = 0;
  std::string scratch_;
};

// ---- Reading from a parsed value: the same rules, no positions, no syntax. ----

struct ValueFail {
  // The counterpart of Fail for parsed values. There is no text to point into, so only the message
  // is kept, and read_record reports it with line and column 0.
  std::string message;
};

std::string found_value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return found_bool(v.as_bool());
    case Value::Type::Number:
      switch (v.number_kind()) {
        case Value::NumberKind::Unsigned:
          return found_unsigned(v.as_u64());
        case Value::NumberKind::Signed:
          return found_signed(v.as_i64());
        case Value::NumberKind::Float:
          return found_float(v.as_f64());
      }
      return {};
    case Value::Type::String:
      return found_string(v.as_string());
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return {};
}

[[noreturn]] void value_invalid_type(const Value& v, std::string_view expected) {
  throw ValueFail{invalid_type(found_value(v), expected)};
}

// Declared ahead because value_typed and value_struct call each other for nested records.
void value_struct(const Value& v, const RecordType& rt, void* out);

void value_typed(const Value& v, const Type& type, void* slot) {
  switch (type.kind) {
    case Kind::Text:
    case Kind::Secret:
    case Kind::Path: {
      if (!v.is_string())
        value_invalid_type(v, type.kind == Kind::Path ? "path string" : "a string");
      if (type.kind == Kind::Text)
        *static_cast<std::string*>(slot) = v.as_string();
      else if (type.kind == Kind::Secret)
        static_cast<SecretString*>(slot)->assign(v.as_string());
      else
        *static_cast<std::filesystem::path*>(slot) = v.as_string();
      return;
    }
    case Kind::Bool:
      if (!v.is_bool()) value_invalid_type(v, "a boolean");
      *static_cast<bool*>(slot) = v.as_bool();
      return;
    case Kind::I64:
    case Kind::U64: {
      const char* expected = type.kind == Kind::U64 ? "u64" : "i64";
      if (!v.is_number()) value_invalid_type(v, expected);
      switch (v.number_kind()) {
        case Value::NumberKind::Float:
          // Does not return, so a floating-point number cannot run on into the Unsigned case
          // below.
          value_invalid_type(v, expected);
        case Value::NumberKind::Unsigned:
          if (type.kind == Kind::I64) {
            if (v.as_u64() > uint64_t(std::numeric_limits<int64_t>::max())) {
              throw ValueFail{invalid_value(found_unsigned(v.as_u64()), expected)};
            }
            *static_cast<int64_t*>(slot) = static_cast<int64_t>(v.as_u64());
          } else {
            *static_cast<uint64_t*>(slot) = v.as_u64();
          }
          return;
        case Value::NumberKind::Signed:
          // A Signed value is negative by the rule of Value, so it never fits a u64 slot.
          if (type.kind == Kind::U64) {
            throw ValueFail{invalid_value(found_signed(v.as_i64()), expected)};
          }
          *static_cast<int64_t*>(slot) = v.as_i64();
          return;
      }
      return;
    }
    case Kind::Enum: {
      const EnumType& e = *type.enumeration;
      const std::string* text = nullptr;
      const Value* inner = nullptr;
      if (v.is_string()) {
        text = &v.as_string();
      } else if (v.is_object()) {
        // Only an object with exactly one member can name a variant: the key is the name and the
        // value must be null. The name is checked before the value, so an unknown name is the
        // failure reported when both are wrong.
        if (v.as_object().size() != 1) {
          throw ValueFail{invalid_value("map", "map with a single key")};
        }
        text = &v.as_object()[0].key;
        inner = &v.as_object()[0].value;
      } else {
        value_invalid_type(v, "string or map");
      }
      size_t variant = e.names.size();
      for (size_t i = 0; i < e.names.size(); ++i) {
        if (e.names[i] == std::string_view(*text)) variant = i;
      }
      if (variant == e.names.size()) throw ValueFail{unknown_variant(*text, e.names)};
      if (inner && !inner->is_null()) value_invalid_type(*inner, "unit");
      e.set(slot, variant);
      return;
    }
    case Kind::Record:
      return value_struct(v, *type.record, slot);
    case Kind::List:
      if (!v.is_array()) value_invalid_type(v, "a sequence");
      for (const auto& item : v.as_array()) {
        value_struct(item, *type.record, type.element(slot, std::string()));
      }
      return;
    case Kind::Map:
      if (!v.is_object()) value_invalid_type(v, "a map");
      for (const auto& m : v.as_object()) {
        value_struct(m.value, *type.record, type.element(slot, std::string(m.key)));
      }
      return;
  }
}

void value_field(const Value& v, const Field& field, void* record) {
  if (field.presence == Presence::Optional && v.is_null()) return;
  value_typed(v, field.type, field.slot(record));
}

void value_struct(const Value& v, const RecordType& rt, void* out) {
  if (v.is_array()) {
    const auto& items = v.as_array();
    size_t used = 0;
    // Items are used up in table order, as in struct_from_seq. Here the total is known, so surplus
    // items are reported with the array's full length, where the text reader says "trailing
    // characters".
    for (size_t i = 0; i < rt.fields.size(); ++i) {
      if (used < items.size()) {
        value_field(items[used++], rt.fields[i], out);
      } else if (!rt.fields[i].may_omit) {
        throw ValueFail{invalid_length(i, struct_length(rt))};
      }
    }
    if (used < items.size()) {
      throw ValueFail{invalid_length(items.size(), "fewer elements in array")};
    }
    return;
  }
  if (!v.is_object()) value_invalid_type(v, struct_name(rt));
  std::vector<bool> seen(rt.fields.size());
  for (const auto& m : v.as_object()) {
    for (size_t i = 0; i < rt.fields.size(); ++i) {
      // Members that match no field run through the loop without effect, which is how unknown keys
      // are passed over.
      if (rt.fields[i].key != m.key) continue;
      if (seen[i]) throw ValueFail{key_message("duplicate", m.key)};
      seen[i] = true;
      value_field(m.value, rt.fields[i], out);
      break;
    }
  }
  for (size_t i = 0; i < rt.fields.size(); ++i) {
    if (!seen[i] && rt.fields[i].presence == Presence::Required) {
      throw ValueFail{key_message("missing", rt.fields[i].key)};
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // The Reader lives until the result has been built, and its buffers are wiped before this
  // returns. The Value holds its own copies, so `text` need only last for the call.
  return Reader(text).parse_value_document();
}
Result<Value> parse(Source& source) {
  return Reader(source).parse_value_document();
}

Status read_record(std::string_view text, const RecordType& type, void* out) {
  return Reader(text).read_record_document(type, out);
}
Status read_record(Source& source, const RecordType& type, void* out) {
  return Reader(source).read_record_document(type, out);
}
Status read_record(const Value& value, const RecordType& type, void* out) {
  try {
    // As in the text reader, fields are written as they are reached, so a failure can leave `out`
    // partly filled.
    value_struct(value, type, out);
  } catch (ValueFail& f) {
    return fail(read_error(std::move(f.message), 0, 0));
  }
  return {};
}

}  // namespace tarnhollow::json
