// application/x-www-form-urlencoded as web browsers write and read it: the byte serializer
// (ASCII letters, digits, "*", "-", "." and "_" as they are, space as "+", every other byte as
// "%" and two upper-case hexadecimal digits) and the parser ("+" as space, percent escapes
// decoded, ill-formed UTF-8 replaced by U+FFFD).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"

namespace tarnhollow::form {

struct Pair {
  std::string_view name;
  std::string_view value;
};

// Appends the encoding of `bytes`.
void append_encoded(std::string& out, std::string_view bytes);
void append_encoded(SecretString& out, std::string_view bytes);
// name=value pairs joined by "&", in the order given.
std::string serialize(std::span<const Pair> pairs);
// The same into a wiping buffer, for bodies that carry secrets.
SecretString serialize_secret(std::span<const Pair> pairs);

// The name and value pairs of a query or body, in order; empty sequences between "&" are
// skipped and a sequence without "=" is a name with an empty value.
std::vector<std::pair<std::string, std::string>> parse(std::string_view input);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD (each maximal ill-formed
// subpart becomes one replacement character).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnhollow::form
