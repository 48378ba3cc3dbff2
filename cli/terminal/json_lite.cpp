/*
 * Reads JSON text into a tree of Values and writes such a tree back as compact text. The parser is
 * recursive descent over a single cursor: each reader advances it, and on failure leaves a message
 * and returns false up the chain, after which the cursor's resting place becomes the line and
 * column of the error. Numbers stay as their source text, and object members sit in two parallel
 * lists in source order, duplicates included. Lookup and writing both depend on those lists
 * matching index by index.
 */
#include "cli/terminal/json_lite.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tarnhollow::terminal::json {
namespace {

// Bounds the recursion, and with it the stack, on hostile or broken input: 128 nested brackets are
// accepted, the 129th is refused.
constexpr int kMaxDepth = 128;

// Holds only a view, so the text must outlive the parser. The cursor is not rewound, so one parser
// serves one run.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> run() {
    Value v;
    if (!value(v, 0)) return failure();
    skip_ws();
    if (pos_ < s_.size()) {
      // Steps over the offending byte so that the column includes it: for the text 1 x the cursor
      // goes from 2 to 3 and the error names column 3.
      ++pos_;
      return fail_at("trailing characters");
    }
    return v;
  }

 private:
  // Chooses the reader from the first byte. The readers for lists, objects, words and numbers
  // expect the cursor still on that byte, while string() expects it past the opening quote. The
  // Value passed in must be fresh, because lists append to it and the false case leaves boolean
  // untouched. After a failure it may be half filled.
  bool value(Value& out, int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return set_error("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        ++pos_;
        out.type = Value::Type::String;
        return string(out.text);
      case 't':
        out.type = Value::Type::Bool;
        out.boolean = true;
        return ident("true");
      case 'f':
        out.type = Value::Type::Bool;
        return ident("false");
      case 'n':
        out.type = Value::Type::Null;
        return ident("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        ++pos_;
        return set_error("expected value");
    }
  }

  // What follows the word is not examined here: in truex the x is refused by the caller, as a
  // trailing character or a missing comma.
  bool ident(std::string_view word) {
    for (char w : word) {
      if (pos_ >= s_.size()) return set_error("EOF while parsing a value");
      if (s_[pos_++] != w) return set_error("expected ident");
    }
    return true;
  }

  // Checks the grammar without converting, so nothing is rounded or overflows. The caller has
  // already seen a minus sign or a digit. A bad byte is not consumed, so the error column is the
  // count of bytes before it.
  bool number(Value& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit())
      return set_error(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
    // Safe to index, as digit() has just confirmed a byte here. A leading zero must stand alone:
    // 0.5 passes, 01 does not.
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) return set_error("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit())
        return set_error(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit())
        return set_error(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) ++pos_;
    }
    out.type = Value::Type::Number;
    // Keeps sign, fraction and exponent as written, so -0.5e+3 is stored as those seven
    // characters.
    out.text.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads exactly four hex digits into 0 to 0xFFFF, which leaves -1 free to mean failure with the
  // message already set. The digits 00e9 give 14 * 16 + 9 = 233.
  int hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) {
        set_error("unexpected end of hex escape");
        return -1;
      }
      char c = s_[pos_++];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) {
        set_error("invalid escape");
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // Encodes one code point in one to four bytes: 0xE9 becomes C3 A9. It does not check for
  // surrogates; string() refuses or combines them first.
  static void put_utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the valid UTF-8 sequence at pos_, or 0.
  size_t utf8_length() const {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(s_[i]); };
    uint8_t b = byte(pos_);
    size_t n;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms of ASCII, and F5 upwards would exceed 0x10FFFF, so
    // neither range is accepted as a first byte.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      cp = b & 0x07;
    } else {
      return 0;
    }
    // A sequence cut off by the end of the text is invalid, and the bytes below must not be read
    // past it.
    if (pos_ + n > s_.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
      if ((byte(pos_ + i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (byte(pos_ + i) & 0x3F);
    }
    // Catches what the first byte alone cannot: E0 80 80 is an overlong zero, ED A0 80 is the
    // surrogate 0xD800, and F4 90 80 80 is 0x110000, past the last code point.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return 0;
    return n;
  }

  // Starts after the opening quote and consumes the closing one. Escapes are decoded and raw
  // multi-byte sequences validated, so a string that is accepted holds valid UTF-8. Used for both
  // keys and values.
  bool string(std::string& out) {
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return set_error("EOF while parsing a string");
      auto c = static_cast<uint8_t>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        ++pos_;
        return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return set_error("EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            int hi = hex4();
            if (hi < 0) return false;
            uint32_t cp = static_cast<uint32_t>(hi);
            // The low half of a pair cannot come first.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return set_error("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                if (pos_ >= s_.size()) return set_error("EOF while parsing a string");
                return set_error("unexpected end of hex escape");
              }
              pos_ += 2;
              int lo = hex4();
              if (lo < 0) return false;
              if (lo < 0xDC00 || lo > 0xDFFF)
                return set_error("lone leading surrogate in hex escape");
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            }
            put_utf8(cp, out);
            break;
          }
          default:
            return set_error("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t n = utf8_length();
      if (n == 0) {
        ++pos_;
        return set_error("invalid unicode code point");
      }
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  // depth is the number of lists and objects already open around this one. The empty list is
  // settled before the loop, so inside it an item is required each time.
  bool array(Value& out, int depth) {
    if (depth + 1 > kMaxDepth) {
      ++pos_;
      return set_error("recursion limit exceeded");
    }
    ++pos_;
    out.type = Value::Type::Array;
    skip_ws();
    if (pos_ >= s_.size()) return set_error("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Value item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing a list");
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return set_error("expected `,` or `]`");
      skip_ws();
      // value() would refuse this bracket too, but as a missing value; the check gives the more
      // exact message.
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return set_error("trailing comma");
      }
    }
  }

  // Same depth rule as array(). Repeated keys are not refused; they are stored one after the
  // other.
  bool object(Value& out, int depth) {
    if (depth + 1 > kMaxDepth) {
      ++pos_;
      return set_error("recursion limit exceeded");
    }
    ++pos_;
    out.type = Value::Type::Object;
    skip_ws();
    if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
      if (s_[pos_] != '"') {
        ++pos_;
        // A closing brace can only be met here after a comma, because the empty object returned
        // earlier.
        return set_error(s_[pos_ - 1] == '}' ? "trailing comma" : "key must be a string");
      }
      ++pos_;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
      if (s_[pos_++] != ':') return set_error("expected `:`");
      Value member;
      if (!value(member, depth + 1)) return false;
      // Key and value are added together, and only once the value has parsed, so both lists keep
      // the same length.
      out.keys.push_back(std::move(key));
      out.values.push_back(std::move(member));
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return set_error("expected `,` or `}`");
    }
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Returns false so a reader can fail in one statement. The position is not recorded: the cursor
  // must not move after this call, or the reported place would be wrong.
  bool set_error(const char* message) {
    message_ = message;
    return false;
  }

  Unexpected<Error> failure() const { return fail_at(message_); }

  Unexpected<Error> fail_at(const std::string& message) const {
    // Line counted from 1; column in bytes within the line, up to where reading stopped.
    size_t line = 1, column = 0;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fail(fmt::format("{} at line {} column {}", message, line, column));
  }

  std::string_view s_;
  // The next unread byte; equal to the length of the text once everything is consumed.
  size_t pos_ = 0;
  std::string message_;
};

}  // namespace

// Keeps searching after a match, so the last of several equal keys wins: with a set to 1 and then
// to 2, the result is 2. Returns null when the key is absent. The pointer leads into this Value's
// own list and is invalidated when that list changes or is destroyed.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) found = &values[i];
  return found;
}

Result<Value> parse(std::string_view text) {
  return Parser(text).run();
}

// Appends to out, keeping what is there. Bytes from 0x80 up pass through unchanged and unchecked,
// so the output is valid UTF-8 only if the input is.
void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, such bytes would be negative and fall under the test for control
    // characters below.
    auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Appends without any spacing. Number text is copied unchecked, so a Value built by hand must
// already hold valid JSON there, and its keys and values must be equally long. Recursion follows
// the nesting of the tree, with no limit of its own.
void write(const Value& value, std::string& out) {
  switch (value.type) {
    case Value::Type::Null:
      out += "null";
      break;
    case Value::Type::Bool:
      out += value.boolean ? "true" : "false";
      break;
    case Value::Type::Number:
      out += value.text;
      break;
    case Value::Type::String:
      write_string(value.text, out);
      break;
    case Value::Type::Array:
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i) out += ',';
        write(value.items[i], out);
      }
      out += ']';
      break;
    case Value::Type::Object:
      out += '{';
      for (size_t i = 0; i < value.keys.size(); ++i) {
        if (i) out += ',';
        write_string(value.keys[i], out);
        out += ':';
        write(value.values[i], out);
      }
      out += '}';
      break;
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace tarnhollow::terminal::json
