// A small JSON value reader and compact writer for the terminal protocol's own payloads
// (HELLO and its answer, execution and resize requests, control frames). Private to the
// terminal module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::terminal::json {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  // A number keeps its text as written, so it can be judged (integer or not) and shown again.
  std::string text;
  std::vector<Value> items;
  // Object members in order: keys[i] names values[i].
  std::vector<std::string> keys;
  std::vector<Value> values;

  // The member of an object with that key (the last one when the key repeats), or null.
  const Value* find(std::string_view key) const;
  bool is_string() const { return type == Type::String; }
};

// Exactly one value with only white space around it; failures read as the message followed by
// " at line {} column {}".
Result<Value> parse(std::string_view text);

void write(const Value& value, std::string& out);
void write_string(std::string_view text, std::string& out);
std::string to_string(const Value& value);

}  // namespace tarnhollow::terminal::json
