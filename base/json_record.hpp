// Schema-driven reading of records: each record type is a table of fields, each field a JSON
// key, a value type, a presence rule and the way to reach the member. One reader serves every
// record from text, from a stream and from a parsed value, with the same rules and messages.
//
// Rules (all records): an object whose members match the keys exactly, in any order; unknown
// members are skipped; a key seen twice fails at once; after the closing brace the first
// missing required field (declared order) fails. The array form lists the values in declared
// order; it may end early only where the fields left are marked `kMayOmit`.
//
// Include this header only where records are declared or read, not in widely used headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::json {

enum class Kind : uint8_t {
  Text,    // std::string: a JSON string ("a string")
  Secret,  // SecretString: a JSON string, kept in a wiping buffer
  Bool,    // bool: true or false ("a boolean")
  I64,     // int64_t: an integer ("i64")
  U64,     // uint64_t: a non-negative integer ("u64")
  Enum,    // an enumeration given by its text (or {"text": null})
  Record,  // a nested record
  List,    // a list of records ("a sequence")
  Map,     // text keys to records ("a map"); a later equal key replaces the earlier
  Path,    // std::filesystem::path: a JSON string ("path string")
};

// How an absent key and a null value are taken. A std::optional member is always optional:
// absent and null both give none.
enum class Presence : uint8_t {
  Required,   // absent: "missing field `{}`"; null refused
  Defaulted,  // absent: the member's default value; null refused
  Optional,   // absent or null: none
};

struct RecordType;

struct EnumType {
  std::span<const std::string_view> names;  // the variants' texts, in variant order
  void (*set)(void* member, size_t variant);
};

struct Type {
  Kind kind = Kind::Text;
  const EnumType* enumeration = nullptr;  // Enum
  const RecordType* record = nullptr;     // Record; the element of a List or a Map
  // List: appends a default element and returns it. Map: the entry for `key`, reset to a
  // default value.
  void* (*element)(void* container, std::string&& key) = nullptr;
};

struct Field {
  std::string_view key;
  Type type;
  Presence presence = Presence::Required;
  bool may_omit = false;        // the array form may end before this field
  void* (*slot)(void* record);  // the member's storage; an optional member is emplaced first
};

struct RecordType {
  std::string_view name;  // messages say "struct {name}"
  std::span<const Field> fields;
};

// Reads a record into `out`, a default-constructed object of the type `type` describes.
// On failure `out` holds a partial value that the caller must discard.
Status read_record(std::string_view text, const RecordType& type, void* out);
Status read_record(Source& source, const RecordType& type, void* out);
Status read_record(const Value& value, const RecordType& type, void* out);

template <class T>
Result<T> read(std::string_view text, const RecordType& type) {
  T record{};
  if (auto s = read_record(text, type, &record); !s) return fail(std::move(s).error());
  return record;
}
template <class T>
Result<T> read(Source& source, const RecordType& type) {
  T record{};
  if (auto s = read_record(source, type, &record); !s) return fail(std::move(s).error());
  return record;
}
template <class T>
Result<T> read(const Value& value, const RecordType& type) {
  T record{};
  if (auto s = read_record(value, type, &record); !s) return fail(std::move(s).error());
  return record;
}

// ---- Declaring fields: json::text<&Record::member>("key", flags) and so on. ----

enum Flags : unsigned {
  kRequired = 0,
  kDefaulted = 1,  // absent gives the member's default value
  kMayOmit = 2,    // the array form may end before this field
};
constexpr Flags operator|(Flags a, Flags b) {
  return Flags(unsigned(a) | unsigned(b));
}

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};
template <class T>
struct Unoptional {
  using Type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Unoptional<std::optional<T>> {
  using Type = T;
  static constexpr bool optional = true;
};

template <auto P>
using ClassOf = typename MemberOf<decltype(P)>::Class;
template <auto P>
using MemberType = typename MemberOf<decltype(P)>::Type;
template <auto P>
using ValueType = typename Unoptional<MemberType<P>>::Type;

template <auto P>
void* slot(void* record) {
  auto& member = static_cast<ClassOf<P>*>(record)->*P;
  if constexpr (Unoptional<MemberType<P>>::optional) {
    return &member.emplace();
  } else {
    return &member;
  }
}
template <class E>
void set_enum(void* member, size_t variant) {
  *static_cast<E*>(member) = static_cast<E>(variant);
}
template <class L>
void* append(void* list, std::string&&) {
  return &static_cast<L*>(list)->emplace_back();
}
template <class M>
void* entry(void* map, std::string&& key) {
  auto& v = (*static_cast<M*>(map))[std::move(key)];
  v = typename M::mapped_type{};
  return &v;
}

template <auto P>
constexpr Field make(std::string_view key, Type type, Flags flags) {
  constexpr bool optional = Unoptional<MemberType<P>>::optional;
  Presence presence = optional               ? Presence::Optional
                      : (flags & kDefaulted) ? Presence::Defaulted
                                             : Presence::Required;
  return Field{key, type, presence, (flags & kMayOmit) != 0, &slot<P>};
}

}  // namespace detail

template <auto P>
constexpr Field text(std::string_view key, Flags flags = kRequired) {
  static_assert(std::is_same_v<detail::ValueType<P>, std::string>);
  return detail::make<P>(key, Type{Kind::Text}, flags);
}
template <auto P>
constexpr Field secret(std::string_view key, Flags flags = kRequired) {
  static_assert(std::is_same_v<detail::ValueType<P>, SecretString>);
  return detail::make<P>(key, Type{Kind::Secret}, flags);
}
template <auto P>
constexpr Field boolean(std::string_view key, Flags flags = kRequired) {
  static_assert(std::is_same_v<detail::ValueType<P>, bool>);
  return detail::make<P>(key, Type{Kind::Bool}, flags);
}
template <auto P>
constexpr Field i64(std::string_view key, Flags flags = kRequired) {
  static_assert(std::is_same_v<detail::ValueType<P>, int64_t>);
  return detail::make<P>(key, Type{Kind::I64}, flags);
}
template <auto P>
constexpr Field u64(std::string_view key, Flags flags = kRequired) {
  static_assert(std::is_same_v<detail::ValueType<P>, uint64_t>);
  return detail::make<P>(key, Type{Kind::U64}, flags);
}
template <auto P>
constexpr Field path(std::string_view key, Flags flags = kRequired) {
  static_assert(std::is_same_v<detail::ValueType<P>, std::filesystem::path>);
  return detail::make<P>(key, Type{Kind::Path}, flags);
}
template <auto P>
constexpr Field enumeration(std::string_view key, const EnumType& e, Flags flags = kRequired) {
  static_assert(std::is_enum_v<detail::ValueType<P>>);
  return detail::make<P>(key, Type{Kind::Enum, &e}, flags);
}
template <auto P>
constexpr Field record(std::string_view key, const RecordType& r, Flags flags = kRequired) {
  return detail::make<P>(key, Type{Kind::Record, nullptr, &r}, flags);
}
template <auto P>
constexpr Field list(std::string_view key, const RecordType& element, Flags flags = kRequired) {
  using L = detail::ValueType<P>;
  return detail::make<P>(key, Type{Kind::List, nullptr, &element, &detail::append<L>}, flags);
}
template <auto P>
constexpr Field map(std::string_view key, const RecordType& element, Flags flags = kRequired) {
  using M = detail::ValueType<P>;
  static_assert(std::is_same_v<typename M::key_type, std::string>);
  return detail::make<P>(key, Type{Kind::Map, nullptr, &element, &detail::entry<M>}, flags);
}

// An enumeration's table: json::enum_type<E>(names) with the texts in variant order
// (variant i is static_cast<E>(i)).
template <class E>
constexpr EnumType enum_type(std::span<const std::string_view> names) {
  return EnumType{names, &detail::set_enum<E>};
}

}  // namespace tarnhollow::json
