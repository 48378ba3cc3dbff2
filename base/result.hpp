// Failures as values: Error carries a chain of context texts (outermost first), an optional
// named kind that callers can test, and Result<T> is a small expected-like holder.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tarnhollow {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // A failure of a named kind. `Kind` is any copyable value type; its display text is
  // `message`. The kind survives every context that callers add.
  template <class Kind>
  static Error of(Kind kind, std::string message) {
    Error e(std::move(message));
    e.kind_ = std::make_shared<const Kind>(std::move(kind));
    e.kind_type_ = &typeid(Kind);
    return e;
  }

  // Wraps this failure in an outer text; the previous texts become its causes.
  Error context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  Error context(std::string text) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(text));
  }

  // The outermost text: what a person is shown.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The outermost text and each cause in turn, joined by ": ".
  std::string chain() const {
    std::string out;
    for (const auto& t : chain_) {
      if (!out.empty()) out += ": ";
      out += t;
    }
    return out;
  }
  const std::vector<std::string>& texts() const { return chain_; }

  template <class Kind>
  const Kind* kind() const {
    if (!kind_ || *kind_type_ != typeid(Kind)) return nullptr;
    return static_cast<const Kind*>(kind_.get());
  }
  template <class Kind>
  bool is() const {
    return kind<Kind>() != nullptr;
  }
  bool has_kind() const { return kind_ != nullptr; }

 private:
  std::vector<std::string> chain_;
  std::shared_ptr<const void> kind_;
  const std::type_info* kind_type_ = nullptr;
};

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }
  const E& error() const& { return e_; }

 private:
  E e_;
};

inline Unexpected<Error> fail(Error e) {
  return Unexpected<Error>(std::move(e));
}
inline Unexpected<Error> fail(std::string message) {
  return Unexpected<Error>(Error(std::move(message)));
}

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result()
    requires std::is_default_constructible_v<T>
      : ok_(true) {
    new (&v_) T();
  }
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<Error>>)
  Result(U&& v) : ok_(true) {  // NOLINT(google-explicit-constructor)
    new (&v_) T(std::forward<U>(v));
  }
  Result(Unexpected<Error> e) : ok_(false) {  // NOLINT(google-explicit-constructor)
    new (&e_) Error(std::move(e).error());
  }
  Result(const Result& o) : ok_(o.ok_) {
    if (ok_)
      new (&v_) T(o.v_);
    else
      new (&e_) Error(o.e_);
  }
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(o.ok_) {
    if (ok_)
      new (&v_) T(std::move(o.v_));
    else
      new (&e_) Error(std::move(o.e_));
  }
  Result& operator=(Result o) {
    destroy();
    ok_ = o.ok_;
    if (ok_)
      new (&v_) T(std::move(o.v_));
    else
      new (&e_) Error(std::move(o.e_));
    return *this;
  }
  ~Result() { destroy(); }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }

  T& value() & { return v_; }
  const T& value() const& { return v_; }
  T&& value() && { return std::move(v_); }
  T& operator*() & { return v_; }
  const T& operator*() const& { return v_; }
  T&& operator*() && { return std::move(v_); }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }

  Error& error() & { return e_; }
  const Error& error() const& { return e_; }
  Error&& error() && { return std::move(e_); }

  template <class U>
  T value_or(U&& other) const& {
    return ok_ ? v_ : static_cast<T>(std::forward<U>(other));
  }

 private:
  void destroy() {
    if (ok_)
      v_.~T();
    else
      e_.~Error();
  }
  bool ok_;
  union {
    T v_;
    Error e_;
  };
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected<Error> e)  // NOLINT(google-explicit-constructor)
      : ok_(false), e_(std::move(e).error()) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  Error& error() & { return e_; }
  const Error& error() const& { return e_; }
  Error&& error() && { return std::move(e_); }

 private:
  bool ok_ = true;
  Error e_;
};

using Status = Result<void>;

}  // namespace tarnhollow

#define TH_CONCAT_INNER(a, b) a##b
#define TH_CONCAT(a, b) TH_CONCAT_INNER(a, b)

// TH_TRY(auto x, expr): returns the failure of expr from the enclosing function, else binds
// its value. TH_TRY_VOID(expr) does the same for a Result<void>.
#define TH_TRY(decl, expr)                                                      \
  auto TH_CONCAT(th_try_, __LINE__) = (expr);                                   \
  if (!TH_CONCAT(th_try_, __LINE__))                                            \
    return ::tarnhollow::fail(std::move(TH_CONCAT(th_try_, __LINE__)).error()); \
  decl = std::move(*TH_CONCAT(th_try_, __LINE__))

#define TH_TRY_VOID(expr)                                                    \
  do {                                                                       \
    auto th_try_v_ = (expr);                                                 \
    if (!th_try_v_) return ::tarnhollow::fail(std::move(th_try_v_).error()); \
  } while (0)
