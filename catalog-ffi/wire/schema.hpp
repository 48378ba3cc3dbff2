// The wire schema of the catalog's C interface: every record as one list of its fields, every
// enumeration with its name and size, and the templates that size, write and read any value
// from those lists. Included only by the wire's own sources; everyone else uses wire.hpp.
//
// Format: big-endian; i32 lengths and counts; booleans and option tags one byte; enumerations
// an i32 variant number counted from 1, then the variant's fields; records their fields in
// order, nothing else.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "catalog-ffi/wire/interface.hpp"
#include "catalog-ffi/wire/wire.hpp"

namespace tarnhollow::catalog::wire {

// ---- Field lists ----
// Types without members (the field-less variants) need no list.

template <class T>
struct Fields;

// The order of the pointers in a list is the order of the bytes, and sizing, writing and reading
// all walk this same list, so moving an entry changes the format everywhere at once. A member left
// out of its list is neither written nor read, and after a read it keeps the value it was
// constructed with. The alias R lets each entry name its member without repeating the record type.
#define TH_WIRE_FIELDS(Type, ...)                         \
  template <>                                             \
  struct Fields<Type> {                                   \
    using R = Type;                                       \
    static constexpr auto list = std::tuple{__VA_ARGS__}; \
  }

TH_WIRE_FIELDS(status::LoggingIn, &R::url);
TH_WIRE_FIELDS(status::Error, &R::message);
TH_WIRE_FIELDS(credentials_status::Error, &R::message);
TH_WIRE_FIELDS(WorkspaceItem, &R::alias, &R::label);
TH_WIRE_FIELDS(User, &R::name, &R::email);
TH_WIRE_FIELDS(Icon, &R::data, &R::mime);
TH_WIRE_FIELDS(AccessItem, &R::id, &R::name, &R::kind, &R::online, &R::favorite, &R::icon);
TH_WIRE_FIELDS(SectionSnapshot, &R::key, &R::title, &R::collapsed, &R::items);
TH_WIRE_FIELDS(Preferences, &R::theme, &R::language, &R::retina_default, &R::view,
               &R::collapsed_sections);
TH_WIRE_FIELDS(StoredCredential, &R::id, &R::username, &R::domain, &R::kind, &R::origin,
               &R::public_key, &R::fingerprint, &R::created_at, &R::updated_at, &R::last_used_at);
TH_WIRE_FIELDS(SavedCredential, &R::id, &R::username, &R::domain, &R::kind, &R::origin,
               &R::public_key, &R::fingerprint);
TH_WIRE_FIELDS(CredentialDialog, &R::access_id, &R::stored, &R::store_available, &R::selected_id,
               &R::username, &R::domain, &R::password, &R::store, &R::store_label, &R::error,
               &R::can_submit);
TH_WIRE_FIELDS(ConnectingAs, &R::access_id, &R::identity);
TH_WIRE_FIELDS(UpdateNotice, &R::version, &R::mandatory, &R::downloading, &R::downloaded);
TH_WIRE_FIELDS(ChangePasswordDialog, &R::credential_id, &R::username, &R::domain, &R::password,
               &R::confirm, &R::mismatch, &R::submitting);
TH_WIRE_FIELDS(NewKeyDialog, &R::mode, &R::username, &R::private_key, &R::passphrase,
               &R::submitting, &R::result);
TH_WIRE_FIELDS(Snapshot, &R::status, &R::search, &R::sections, &R::empty, &R::current_workspace,
               &R::switch_recent, &R::switch_results, &R::workspace_query, &R::notice, &R::warning,
               &R::credential_dialog, &R::connecting_as, &R::update_notice, &R::panel_open,
               &R::prefs_open, &R::user, &R::initials, &R::dark, &R::preferences, &R::language,
               &R::version, &R::credentials_open, &R::credentials_status, &R::credentials,
               &R::change_password_dialog, &R::remove_credential_confirm, &R::new_key_dialog);

TH_WIRE_FIELDS(action::SearchChanged, &R::query);
TH_WIRE_FIELDS(action::WorkspaceSelected, &R::alias);
TH_WIRE_FIELDS(action::ToggleFavorite, &R::id);
TH_WIRE_FIELDS(action::ViewChanged, &R::view);
TH_WIRE_FIELDS(action::SectionToggled, &R::key);
TH_WIRE_FIELDS(action::AccessClicked, &R::id);
TH_WIRE_FIELDS(action::CredentialUsernameChanged, &R::value);
TH_WIRE_FIELDS(action::CredentialDomainChanged, &R::value);
TH_WIRE_FIELDS(action::CredentialPasswordChanged, &R::value);
TH_WIRE_FIELDS(action::CredentialSelected, &R::credential_id);
TH_WIRE_FIELDS(action::CredentialStoreToggled, &R::store);
TH_WIRE_FIELDS(action::UseOtherCredentialRequested, &R::id);
TH_WIRE_FIELDS(action::LinkOpened, &R::url);
TH_WIRE_FIELDS(action::WorkspaceQueryChanged, &R::query);
TH_WIRE_FIELDS(action::DarkModeChanged, &R::dark);
TH_WIRE_FIELDS(action::ThemeSelected, &R::theme);
TH_WIRE_FIELDS(action::LanguageSelected, &R::language);
TH_WIRE_FIELDS(action::RetinaDefaultToggled, &R::enabled);
TH_WIRE_FIELDS(action::ChangePasswordOpened, &R::credential_id);
TH_WIRE_FIELDS(action::ChangePasswordChanged, &R::value);
TH_WIRE_FIELDS(action::ChangePasswordConfirmChanged, &R::value);
TH_WIRE_FIELDS(action::RemoveCredentialRequested, &R::credential_id);
TH_WIRE_FIELDS(action::NewKeyOpened, &R::mode);
TH_WIRE_FIELDS(action::NewKeyUsernameChanged, &R::value);
TH_WIRE_FIELDS(action::NewKeyPrivateKeyChanged, &R::value);
TH_WIRE_FIELDS(action::NewKeyPassphraseChanged, &R::value);

#undef TH_WIRE_FIELDS

// ---- Enumerations: the name used in failure texts and the number of variants ----

template <class T>
struct EnumInfo;

// The count is the highest number the reader accepts for a plain enum, and nothing ties it to the
// enumerators, so it must be raised by hand when one is added. With Theme at 3, the numbers 1 to 3
// are read and 4 is refused.
#define TH_WIRE_ENUM(Type, count_)                  \
  template <>                                       \
  struct EnumInfo<Type> {                           \
    static constexpr std::string_view name = #Type; \
    static constexpr int32_t count = count_;        \
  }

TH_WIRE_ENUM(Language, 3);
TH_WIRE_ENUM(Theme, 3);
TH_WIRE_ENUM(View, 2);
TH_WIRE_ENUM(KeyDialogMode, 2);
TH_WIRE_ENUM(ConnectionKind, 3);
TH_WIRE_ENUM(CredentialKind, 2);
TH_WIRE_ENUM(CredentialOrigin, 2);
TH_WIRE_ENUM(ShellEvent, 2);
TH_WIRE_ENUM(Status, 5);
TH_WIRE_ENUM(CredentialsStatus, 4);
TH_WIRE_ENUM(Action, 50);

#undef TH_WIRE_ENUM

// For variants the alternatives can be counted by the compiler, so a count that has fallen out of
// step stops the build here.
static_assert(std::variant_size_v<Status> == EnumInfo<Status>::count);
static_assert(std::variant_size_v<CredentialsStatus> == EnumInfo<CredentialsStatus>::count);
static_assert(std::variant_size_v<Action> == EnumInfo<Action>::count);

// ---- Kinds of value ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSequence : std::false_type {};
template <class T>
struct IsSequence<std::vector<T>> : std::true_type {};
// This full specialization wins over the vector one above, so a byte vector is not taken for a
// list of items. Its content goes out as one block after a single length.
template <>
struct IsSequence<std::vector<uint8_t>> : std::false_type {};  // bytes
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T, class F>
void for_each_field(T& record, F&& f) {
  // An empty type never touches Fields, which is why it needs no list, while a type with members
  // but no list fails to compile. Const is removed because the lists are keyed by the plain type,
  // and Sizer and Writer pass const records. The comma fold visits the members strictly in list
  // order.
  if constexpr (!std::is_empty_v<std::remove_const_t<T>>) {
    std::apply([&](auto... member) { (f(record.*member), ...); },
               Fields<std::remove_const_t<T>>::list);
  }
}

// This is 2147483647, held as an unsigned 64-bit value so that it compares with container sizes
// without a sign conversion.
constexpr uint64_t kMaxLength = std::numeric_limits<int32_t>::max();

// The two overloads let one branch serve both string types. The view borrows from the argument and
// is valid only while that string lives unchanged.
inline std::string_view as_text(const std::string& s) {
  return s;
}
inline std::string_view as_text(const SecretString& s) {
  return s.view();
}

// ---- Size: the exact number of bytes a value takes ----

struct Sizer {
  uint64_t size = 0;
  std::optional<std::string> failure;  // a length or count that does not fit in an i32

  // Only the first failure is kept and the sum goes on growing, so the size means nothing until
  // failure has been checked. The 4 bytes added are the i32 prefix itself.
  void count(uint64_t n) {
    if (n > kMaxLength && !failure)
      failure = fmt::format("length or count {} does not fit in an i32", n);
    size += 4;
  }

  // Each branch must add exactly what the matching branch of Writer::put writes, because the
  // writer does not check for room. An optional string holding "abc" takes 1 + 4 + 3 = 8 bytes,
  // and an absent one takes 1. A type that no branch names is treated as a record, so a new kind
  // of value needs its own branch here, in put and in get.
  template <class T>
  void add(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      size += 1;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SecretString>) {
      count(as_text(v).size());
      size += as_text(v).size();
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, IconBytes>) {
      count(v.size());
      size += v.size();
    } else if constexpr (std::is_enum_v<T>) {
      size += 4;
    } else if constexpr (IsOptional<T>::value) {
      size += 1;
      if (v) add(*v);
    } else if constexpr (IsSequence<T>::value) {
      count(v.size());
      for (const auto& item : v) add(item);
    } else if constexpr (std::is_same_v<T, StringMap>) {
      count(v.size());
      for (const auto& [key, value] : v) add(key), add(value);
    } else if constexpr (IsVariant<T>::value) {
      size += 4;
      // The alternative's fields follow the number directly, so one without fields takes 4 bytes
      // in all.
      std::visit([&](const auto& alt) { for_each_field(alt, [&](const auto& f) { add(f); }); }, v);
    } else if constexpr (std::is_same_v<T, InstallError>) {
      size += 4;
      add(v.message);
    } else {
      for_each_field(v, [&](const auto& f) { add(f); });
    }
  }
};

// ---- Write into memory of the exact size ----

struct Writer {
  // The position of the next byte; each write moves it on. There is no end pointer, so the memory
  // must have been sized by Sizer for the same, unchanged value.
  uint8_t* out;

  void i32(int32_t v) {
    // Shifting the unsigned form gives the big-endian bytes whatever the sign or the machine's
    // byte order: 258 goes out as 00 00 01 02.
    const auto u = static_cast<uint32_t>(v);
    out[0] = static_cast<uint8_t>(u >> 24);
    out[1] = static_cast<uint8_t>(u >> 16);
    out[2] = static_cast<uint8_t>(u >> 8);
    out[3] = static_cast<uint8_t>(u);
    out += 4;
  }
  void raw(const void* data, size_t n) {
    // An empty container may give a null data pointer, which memcpy need not accept even for zero
    // bytes.
    if (n > 0) std::memcpy(out, data, n);
    out += n;
  }

  template <class T>
  void put(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      *out++ = v ? 1 : 0;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SecretString>) {
      // The narrowing casts in this method rely on Sizer having refused lengths and counts above
      // kMaxLength; put has no way to report a failure.
      i32(static_cast<int32_t>(as_text(v).size()));
      raw(as_text(v).data(), as_text(v).size());
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, IconBytes>) {
      i32(static_cast<int32_t>(v.size()));
      raw(v.data(), v.size());
    } else if constexpr (std::is_enum_v<T>) {
      // The enumerator's value is its position, so enumerators must run from 0 without gaps: value
      // 0 is written as 1, and the reader subtracts 1 again.
      i32(static_cast<int32_t>(v) + 1);
    } else if constexpr (IsOptional<T>::value) {
      *out++ = v ? 1 : 0;
      if (v) put(*v);
    } else if constexpr (IsSequence<T>::value) {
      i32(static_cast<int32_t>(v.size()));
      for (const auto& item : v) put(item);
    } else if constexpr (std::is_same_v<T, StringMap>) {
      i32(static_cast<int32_t>(v.size()));
      for (const auto& [key, value] : v) put(key), put(value);
    } else if constexpr (IsVariant<T>::value) {
      // The number comes from the order of the alternatives in the variant type, so reordering
      // them renumbers what is on the wire.
      i32(static_cast<int32_t>(v.index()) + 1);
      std::visit([&](const auto& alt) { for_each_field(alt, [&](const auto& f) { put(f); }); }, v);
    } else if constexpr (std::is_same_v<T, InstallError>) {
      i32(static_cast<int32_t>(v.kind) + 1);
      put(v.message);
    } else {
      for_each_field(v, [&](const auto& f) { put(f); });
    }
  }
};

// ---- Read ----

// Replaces every ill-formed UTF-8 sequence with U+FFFD (one per maximal ill-formed part).
std::string utf8_lossy(std::string_view bytes);

// The two readers differ only in how they treat doubtful input. The library's reader refuses
// anything but the exact form; the application's reader takes what it can, as its side of the
// interface always has.
enum class Mode { Strict, Lenient };

// The bytes are walked once from front to back. Every step returns false on failure and its
// callers pass that straight up, while the reason waits in error_ until top hands it out.
template <Mode mode>
class Reader {
 public:
  // The reader only borrows the bytes, so the buffer must outlive it.
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The subtraction cannot wrap, because pos_ moves only after need has confirmed that the bytes
  // are there.
  size_t remaining() const { return bytes_.size() - pos_; }
  bool failed() const { return error_.has_value(); }
  // Call this only after a failure: it dereferences error_ without a check and moves the content
  // out.
  Error take_error() { return std::move(*error_); }

  // When this returns false, v may be partly filled and must be discarded. The branches that take
  // a T by its exact type come before the general ones, and what is left over is read as a record.
  template <class T>
  bool get(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      uint8_t b;
      if (!byte(b)) return false;
      // In lenient mode any byte other than 0 reads as true, so 2 is accepted there and refused
      // here.
      if constexpr (mode == Mode::Strict) {
        if (b > 1) return refuse(ReadFailure::Internal, "unexpected byte for Boolean");
      }
      v = b != 0;
      return true;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SecretString>) {
      std::string_view text;
      if (!span_of(text)) return false;
      if constexpr (mode == Mode::Strict) {
        if (!valid_utf8(text)) return refuse(ReadFailure::Internal, "invalid UTF-8 in string");
        v = T(text);
      } else {
        // Well-formed text goes straight from the buffer into v. Only ill-formed text passes
        // through a temporary, which is wiped after v is assigned because T may be SecretString.
        if (valid_utf8(text)) {
          v = T(text);
        } else {
          std::string fixed = utf8_lossy(text);
          v = T(fixed);
          wipe(fixed);
        }
      }
      return true;
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      std::string_view data;
      if (!span_of(data)) return false;
      v.assign(data.begin(), data.end());
      return true;
    } else if constexpr (std::is_same_v<T, IconBytes>) {
      std::string_view data;
      if (!span_of(data)) return false;
      v = IconBytes(std::vector<uint8_t>(data.begin(), data.end()));
      return true;
    } else if constexpr (std::is_enum_v<T>) {
      int32_t n;
      if (!number(n)) return false;
      // Checking the range before the subtraction keeps the cast to a declared enumerator, and
      // also keeps n - 1 from overflowing for the lowest i32.
      if (n < 1 || n > EnumInfo<T>::count) return bad_variant<T>(n);
      v = static_cast<T>(n - 1);
      return true;
    } else if constexpr (IsOptional<T>::value) {
      uint8_t tag;
      if (!byte(tag)) return false;
      // A lenient read takes any nonzero tag as "present" and goes on to read a value after it.
      if constexpr (mode == Mode::Strict) {
        if (tag > 1) return refuse(ReadFailure::Internal, "unexpected tag byte for Option");
      }
      if (tag == 0) {
        v.reset();
        return true;
      }
      // The value is built in place and then filled, so after a failed read the optional is
      // engaged but incomplete.
      return get(v.emplace());
    } else if constexpr (IsSequence<T>::value) {
      int32_t n;
      if (!count(n)) return false;
      // Earlier content is dropped so that the result holds the buffer's items alone. If the count
      // promises more than the buffer holds, the first item that runs out of bytes ends the loop.
      v.clear();
      for (int32_t i = 0; i < n; ++i) {
        // Items are added one by one: a false count cannot make us reserve memory.
        if (!get(v.emplace_back())) return false;
      }
      return true;
    } else if constexpr (std::is_same_v<T, StringMap>) {
      int32_t n;
      if (!count(n)) return false;
      v.clear();
      for (int32_t i = 0; i < n; ++i) {
        std::string key, value;
        if (!get(key) || !get(value)) return false;
        v.insert_or_assign(std::move(key), std::move(value));  // a later duplicate wins
      }
      return true;
    } else if constexpr (IsVariant<T>::value) {
      int32_t n;
      if (!number(n)) return false;
      if (n < 1 || n > static_cast<int32_t>(std::variant_size_v<T>)) return bad_variant<T>(n);
      // The number is known only at run time but the alternative's type is needed at compile time;
      // the index sequence gives get_alternative one candidate per alternative.
      return get_alternative(v, static_cast<size_t>(n - 1),
                             std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (std::is_same_v<T, InstallError>) {
      int32_t n;
      if (!number(n)) return false;
      if (n != 1)
        return refuse(ReadFailure::Internal, fmt::format("Invalid InstallError enum value: {}", n));
      v.kind = InstallError::Kind::Failed;
      return get(v.message);
    } else {
      bool ok = true;
      // for_each_field cannot stop early, so the flag makes the remaining members do nothing after
      // a failure, rather than read from a wrong position. A record without members succeeds and
      // uses no bytes.
      for_each_field(v, [&](auto& f) { ok = ok && get(f); });
      return ok;
    }
  }

  // The whole buffer must be one value.
  template <class T>
  Result<T> top(T value = T()) {
    // A failure inside the value is reported first; left-over bytes are looked at only after a
    // good read. A ShellEvent takes 4 bytes, so 00 00 00 01 00 leaves 1 and is refused in both
    // modes, with only the text differing.
    if (!get(value)) return ::tarnhollow::fail(take_error());
    if (remaining() > 0) {
      if constexpr (mode == Mode::Strict) {
        return ::tarnhollow::fail(Error::of(
            ReadFailure::Internal,
            fmt::format("junk data left in buffer after lifting (count: {})", remaining())));
      } else {
        return ::tarnhollow::fail(
            Error::of(ReadFailure::Internal,
                      "junk remaining in buffer after lifting, something is very wrong!!"));
      }
    }
    return value;
  }

 private:
  static bool valid_utf8(std::string_view text) { return text::is_utf8(text); }

  bool refuse(ReadFailure kind, std::string text) {
    // The first failure is the one kept. The constant false lets callers refuse and return in one
    // statement.
    if (!error_) error_ = Error::of(kind, std::move(text));
    return false;
  }
  bool need(size_t n) {
    // Comparing with what remains avoids the sum pos_ + n, which could overflow.
    if (remaining() >= n) return true;
    return refuse(ReadFailure::Underflow,
                  fmt::format("not enough bytes remaining in buffer ({} < {})", n, remaining()));
  }
  bool byte(uint8_t& b) {
    if (!need(1)) return false;
    b = bytes_[pos_++];
    return true;
  }
  bool number(int32_t& n) {
    if (!need(4)) return false;
    // Each byte is widened to unsigned before the shift, since a byte promoted to int could be
    // shifted into the sign bit. FF FF FF FF comes out as -1.
    const uint32_t u = (uint32_t{bytes_[pos_]} << 24) | (uint32_t{bytes_[pos_ + 1]} << 16) |
                       (uint32_t{bytes_[pos_ + 2]} << 8) | uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    n = static_cast<int32_t>(u);
    return true;
  }
  bool count(int32_t& n) {
    if (!number(n)) return false;
    // A negative number must stop here, because the later cast to size_t would turn it into a huge
    // length.
    if (n < 0)
      return refuse(ReadFailure::Overflow,
                    fmt::format("negative length or count in buffer ({})", n));
    return true;
  }
  bool span_of(std::string_view& out) {
    int32_t n;
    // The length is checked before the cast, and the bytes before the view is formed. The view
    // points into the buffer, so callers build their own value from it; a length of 0 gives an
    // empty view.
    if (!count(n) || !need(static_cast<size_t>(n))) return false;
    out = {reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<size_t>(n)};
    pos_ += static_cast<size_t>(n);
    return true;
  }
  template <class T>
  bool bad_variant(int32_t n) {
    // Variants come here as well as plain enums, which is why they too need a name in EnumInfo.
    // For Theme and 4, the strict text is "Invalid Theme enum value: 4".
    if constexpr (mode == Mode::Strict) {
      return refuse(ReadFailure::Internal,
                    fmt::format("Invalid {} enum value: {}", EnumInfo<T>::name, n));
    } else {
      return refuse(ReadFailure::Internal,
                    fmt::format("invalid enum value '{}' in FfiConverterType{}.Read()", n,
                                EnumInfo<T>::name));
    }
  }
  template <class V, size_t... I>
  bool get_alternative(V& v, size_t index, std::index_sequence<I...>) {
    bool ok = false;
    ((index == I ? void(ok = get(v.template emplace<I>())) : void()), ...);
    return ok;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  std::optional<Error> error_;
};

}  // namespace tarnhollow::catalog::wire
