// JSON: a strict reader with exact messages and positions, a parsed value, and the compact
// writer used for every file and message the system writes.
//
// Reading failures carry the kind `json::ReadError`; read from text or from a stream their
// text ends with " at line {} column {}". A failing `Source` ends the reading with its own
// error, unchanged. Typed records are read through the field tables of base/json_record.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::json {

// The kind of a failure of the reader itself (not of the stream it reads).
struct ReadError {
  std::string message;  // without the position
  size_t line = 0;      // counted from 1; 0 when read from a parsed value
  size_t column = 0;    // bytes read on that line up to where reading stopped
};

// A byte stream consumed as it arrives (an HTTP body, a pipe).
class Source {
 public:
  virtual ~Source() = default;
  // Reads at most `capacity` bytes into `buffer` and returns how many; 0 means the end of
  // the stream. A failure ends the reading and becomes the reading's failure as it is.
  virtual Result<size_t> read(char* buffer, size_t capacity) = 0;
};

// A Source over bytes held whole, handed out at most `chunk` bytes at a time (for tests and
// for callers that hold a body but want the stream reading).
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text, size_t chunk = 4096)
      : text_(text), chunk_(chunk == 0 ? 1 : chunk) {}
  Result<size_t> read(char* buffer, size_t capacity) override;

 private:
  std::string_view text_;
  size_t chunk_;
};

struct Member;

// A parsed JSON value. Numbers keep whether they were read as an unsigned integer, a
// negative integer or a floating-point number; objects keep their members in reading order
// (a key read twice keeps its first place and its last value).
class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  enum class NumberKind : uint8_t { Unsigned, Signed, Float };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value();  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value boolean(bool b);
  static Value unsigned_number(uint64_t n);
  static Value signed_number(int64_t n);  // a non-negative n is kept as unsigned
  static Value float_number(double d);
  static Value string(std::string s);
  static Value array(Array items);
  static Value object(Object members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  bool as_bool() const { return bool_; }
  NumberKind number_kind() const { return number_kind_; }
  uint64_t as_u64() const { return u64_; }  // Unsigned only
  int64_t as_i64() const { return i64_; }   // Signed only
  double as_f64() const;                    // any number, converted
  const std::string& as_string() const { return string_; }
  const Array& as_array() const { return array_; }
  Array& as_array() { return array_; }
  const Object& as_object() const { return object_; }
  Object& as_object() { return object_; }

  // The member named `key`, or null when this is not an object or has no such member.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& o) const;

 private:
  Type type_ = Type::Null;
  NumberKind number_kind_ = NumberKind::Unsigned;
  bool bool_ = false;
  union {
    uint64_t u64_ = 0;
    int64_t i64_;
    double f64_;
  };
  std::string string_;
  Array array_;
  Object object_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

// The same failure with every piece of the input taken out of its text: the values it found
// (strings, numbers, booleans) and unknown variant names. Position and expectation stay.
// For readers of documents that carry secrets, whose failures end up in replies and logs.
// A failure that is not the reader's own is returned as it is.
Error without_input(Error error);

// Reads exactly one JSON value (white space around it allowed).
Result<Value> parse(std::string_view text);
Result<Value> parse(Source& source);

// Compact writer: no white space, members in the order written, only the standard escapes.
// It appends to the given buffer; the SecretString form keeps secrets out of ordinary memory.
class Writer {
 public:
  explicit Writer(std::string& out);
  explicit Writer(SecretString& out);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The member name inside an object; the next call writes its value.
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& boolean(bool b);
  Writer& null();
  Writer& number(uint64_t n);
  Writer& number(int64_t n);
  Writer& number(double d);
  Writer& value(const Value& v);

 private:
  void put(std::string_view bytes);
  void before_value();
  std::string* plain_ = nullptr;
  SecretString* secret_ = nullptr;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// Appends `text` as a JSON string (quotes and escapes included).
void write_string(std::string& out, std::string_view text);
// The compact text of a value.
std::string to_string(const Value& v);

// The shortest text that reads back as `d`: plain up to 16 digits before the point ("1.5",
// "2.0", "-0.0"), else with an exponent ("1e300", "1.8446744073709552e19").
std::string float_text(double d);

// Whether `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace tarnhollow::json
