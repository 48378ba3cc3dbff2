// The parsed value, the compact writer and UTF-8 checking.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarnhollow::json {

// Holds parsed JSON as tagged values and writes it back as compact text. Factories set a type tag
// plus the one field that goes with it, and comparison, lookup and writing branch on that tag
// before they touch a field. Writing walks a value recursively through the Writer, whose shared
// stack and key flag decide where commas go, so calls must come in document order. Strings pass
// through one escaper, doubles through one formatter, and the bytes end in a plain or a secret
// string. The text source hands out its input in pieces and returns 0 once it is used up.
Result<size_t> TextSource::read(char* buffer, size_t capacity) {
  size_t n = std::min({capacity, chunk_, text_.size()});
  std::memcpy(buffer, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}
Value Value::unsigned_number(uint64_t n) {
  Value v;
  v.type_ = Type::Number;
  v.number_kind_ = NumberKind::Unsigned;
  v.u64_ = n;
  return v;
}
// Non-negative input is stored as Unsigned, so each integer has one representation:
// signed_number(5) equals unsigned_number(5), though equality compares kinds. Signed therefore
// holds negatives alone.
Value Value::signed_number(int64_t n) {
  if (n >= 0) return unsigned_number(static_cast<uint64_t>(n));
  Value v;
  v.type_ = Type::Number;
  v.number_kind_ = NumberKind::Signed;
  v.i64_ = n;
  return v;
}
Value Value::float_number(double d) {
  Value v;
  v.type_ = Type::Number;
  v.number_kind_ = NumberKind::Float;
  v.f64_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.string_ = std::move(s);
  return v;
}
Value Value::array(Array items) {
  Value v;
  v.type_ = Type::Array;
  v.array_ = std::move(items);
  return v;
}
Value Value::object(Object members) {
  Value v;
  v.type_ = Type::Object;
  v.object_ = std::move(members);
  return v;
}

// Integers beyond 2^53 in magnitude may be rounded, since a double cannot hold them all.
double Value::as_f64() const {
  switch (number_kind_) {
    case NumberKind::Unsigned:
      return static_cast<double>(u64_);
    case NumberKind::Signed:
      return static_cast<double>(i64_);
    case NumberKind::Float:
      return f64_;
  }
  return 0;
}

// Linear search in which the first of duplicate keys wins. Null means either no such key or not an
// object. The pointer refers into this value, so it must not outlive it or a change to its
// members.
const Value* Value::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  for (const auto& m : object_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return bool_ == o.bool_;
    case Type::Number:
      // Kinds must match before numbers do: the integer 1 and the float 1.0 are unequal.
      if (number_kind_ != o.number_kind_) return false;
      switch (number_kind_) {
        case NumberKind::Unsigned:
          return u64_ == o.u64_;
        case NumberKind::Signed:
          return i64_ == o.i64_;
        case NumberKind::Float:
          // Plain double comparison: NaN differs even from itself, while 0.0 equals -0.0.
          return f64_ == o.f64_;
      }
      return false;
    case Type::String:
      return string_ == o.string_;
    case Type::Array:
      return array_ == o.array_;
    case Type::Object:
      return object_ == o.object_;
  }
  return false;
}

// The shortest text that reads back as `v`, in the plain or exponent form chosen by the
// magnitude ("1.5", "2.0", "1000.0", "1e300", "1.8446744073709552e19", "-0.0").
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  std::string out;
  // The sign bit is tested rather than v < 0 so that negative zero keeps its sign. From here on v
  // is non-negative.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (std::isinf(v)) return out + "inf";
  if (v == 0) return out + "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly; 1500 becomes
  // "1.5e+03", hence digits "15" and exp10 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // Zeros needed after the digits to reach the decimal point; negative when the point falls inside
  // or before them. For 1500, kk is 4 and k is 2, giving "15" + "00" + ".0".
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// ---- Writer ----

namespace {

// Passes text to `put` in pieces, quotes included. Unescaped bytes gather in a run from `start`
// and go out in one call when an escape or the end is reached.
template <class Out>
void append_escaped(Out&& put, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  put(std::string_view("\"", 1));
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative control codes; they are
    // copied unchanged.
    auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    char u[6];
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        if (c < 0x20) {
          u[0] = '\\', u[1] = 'u', u[2] = '0', u[3] = '0', u[4] = kHex[c >> 4], u[5] = kHex[c & 15];
          put(text.substr(start, i - start));
          put(std::string_view(u, 6));
          start = i + 1;
        }
        continue;
    }
    put(text.substr(start, i - start));
    put(std::string_view(esc));
    start = i + 1;
  }
  put(text.substr(start));
  put(std::string_view("\"", 1));
}

// The decimal text of an integer, without a trip through the heap.
class Decimal {
 public:
  template <typename Int>
  explicit Decimal(Int n)
      : size_(static_cast<size_t>(std::to_chars(buf_, buf_ + sizeof buf_, n).ptr - buf_)) {}
  // Points into this object, so it must be used before the Decimal is gone; a temporary lasts
  // through the full put call.
  std::string_view view() const { return {buf_, size_}; }

 private:
  // The longest 64-bit integers take 20 characters, sign included, so to_chars always has room.
  char buf_[24];
  size_t size_;
};

}  // namespace

// Keeps a pointer, so the output string must outlive the writer.
Writer::Writer(std::string& out) : plain_(&out) {}
Writer::Writer(SecretString& out) : secret_(&out) {}

void Writer::put(std::string_view bytes) {
  if (bytes.empty()) return;
  if (plain_)
    plain_->append(bytes);
  else
    secret_->append(bytes);
}

// Places the comma before an element. `first_` has one entry per open container, true until its
// first element. In {"a":1,"b":2} the key "a" clears the flag, 1 follows a key and adds nothing,
// and "b" gets the comma. Outside containers nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) put(",");
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  put("{");
  // Pushed after before_value, which must still see the enclosing container's entry.
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  put("}");
  if (!first_.empty()) first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  put("[");
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  put("]");
  if (!first_.empty()) first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view name) {
  before_value();
  append_escaped([this](std::string_view s) { put(s); }, name);
  put(":");
  // Tells the next before_value that the value belongs to this key; the comma was already settled
  // here.
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view text) {
  before_value();
  append_escaped([this](std::string_view s) { put(s); }, text);
  return *this;
}
Writer& Writer::boolean(bool b) {
  before_value();
  put(b ? "true" : "false");
  return *this;
}
Writer& Writer::null() {
  before_value();
  put("null");
  return *this;
}
Writer& Writer::number(uint64_t n) {
  before_value();
  put(Decimal(n).view());
  return *this;
}
Writer& Writer::number(int64_t n) {
  before_value();
  put(Decimal(n).view());
  return *this;
}
Writer& Writer::number(double d) {
  before_value();
  if (!std::isfinite(d)) {
    put("null");  // JSON has no form for them
    return *this;
  }
  put(float_text(d));
  return *this;
}
// Recurses once per nesting level, so stack use grows with the depth of the value.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return null();
    case Value::Type::Bool:
      return boolean(v.as_bool());
    case Value::Type::Number:
      switch (v.number_kind()) {
        case Value::NumberKind::Unsigned:
          return number(v.as_u64());
        case Value::NumberKind::Signed:
          return number(v.as_i64());
        case Value::NumberKind::Float:
          return number(v.as_f64());
      }
      return *this;
    case Value::Type::String:
      return string(v.as_string());
    case Value::Type::Array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      return end_array();
    case Value::Type::Object:
      begin_object();
      for (const auto& m : v.as_object()) key(m.key).value(m.value);
      return end_object();
  }
  return *this;
}

// Writes the quoted, escaped string alone, with no comma handling.
void write_string(std::string& out, std::string_view text) {
  append_escaped([&out](std::string_view s) { out.append(s); }, text);
}

std::string to_string(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

bool is_utf8(std::string_view bytes) {
  return text::is_utf8(bytes);
}

}  // namespace tarnhollow::json
