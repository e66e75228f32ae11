// Errors-as-values for the whole code base.
//
// `orvdb::expected` is `std::expected` where the standard library offers it
// (g++ 12). clang 14 cannot instantiate libstdc++'s <expected>, so there a
// small replacement with the same interface subset is used: construction from
// a value or `unexpected`, has_value/operator bool, operator* and ->, value(),
// error(), value_or(). Code must stay inside that subset.
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
namespace orvdb {
using std::expected;
using std::unexpected;
}  // namespace orvdb
#else
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace orvdb {

// Marks a value as an error, so that an expected can tell it from a success value even when T and
// E are the same type.
template <class E>
class unexpected {
 public:
  template <class Err = E>
    requires std::is_constructible_v<E, Err&&>
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

// Holds either a T or an E in one union; has_ tells which is alive. Each constructor starts one of
// them with placement new and the destructor ends that one, so has_ must match the live member
// whenever destroy() runs.
template <class T, class E>
class [[nodiscard]] expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires std::is_default_constructible_v<T>
      : has_(true) {
    new (&v_) T();
  }
  // Implicit, so a function can return a plain value. The first two constraints keep this template
  // from taking over copies and moves of expected itself, or an unexpected that T could also be
  // built from.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>> &&
             std::is_constructible_v<T, U &&>)
  constexpr expected(U&& v) : has_(true) {
    new (&v_) T(std::forward<U>(v));
  }
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    new (&e_) E(u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    new (&e_) E(std::move(u).error());
  }
  expected(const expected& o) : has_(o.has_) {
    if (has_)
      new (&v_) T(o.v_);
    else
      new (&e_) E(o.e_);
  }
  // The source keeps its has_ and a moved-from member, which its own destructor still ends. As
  // this is noexcept, a throwing move of T or E terminates the program.
  expected(expected&& o) noexcept : has_(o.has_) {
    if (has_)
      new (&v_) T(std::move(o.v_));
    else
      new (&e_) E(std::move(o.e_));
  }
  expected& operator=(const expected& o) {
    if (this != &o) {
      // The old member goes first, while has_ still describes it; only then is the flag switched
      // and the new member built in the same storage. On self-assignment this would destroy the
      // source, hence the check above.
      destroy();
      has_ = o.has_;
      if (has_)
        new (&v_) T(o.v_);
      else
        new (&e_) E(o.e_);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_)
        new (&v_) T(std::move(o.v_));
      else
        new (&e_) E(std::move(o.e_));
    }
    return *this;
  }
  ~expected() { destroy(); }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // No check is made here, on -> or in error(): the caller must have tested has_value() first, as
  // the other member is not alive. value() aborts instead.
  constexpr T& operator*() & { return v_; }
  constexpr const T& operator*() const& { return v_; }
  constexpr T&& operator*() && { return std::move(v_); }
  constexpr T* operator->() { return &v_; }
  constexpr const T* operator->() const { return &v_; }
  constexpr T& value() & { return checked(), v_; }
  constexpr const T& value() const& { return checked(), v_; }
  constexpr T&& value() && { return checked(), std::move(v_); }
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_ ? v_ : static_cast<T>(std::forward<U>(d));
  }

 private:
  // Ends the process where std::expected would throw bad_expected_access.
  void checked() const {
    if (!has_) std::abort();
  }
  void destroy() {
    if (has_)
      v_.~T();
    else
      e_.~E();
  }
  bool has_;
  union {
    T v_;
    E e_;
  };
};

// With no success value to store, only an error is constructed or destroyed; on success the union
// holds nothing that needs ending.
template <class E>
class [[nodiscard]] expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() : has_(true) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    new (&e_) E(u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    new (&e_) E(std::move(u).error());
  }
  expected(const expected& o) : has_(o.has_) {
    if (!has_) new (&e_) E(o.e_);
  }
  expected(expected&& o) noexcept : has_(o.has_) {
    if (!has_) new (&e_) E(std::move(o.e_));
  }
  expected& operator=(const expected& o) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) new (&e_) E(o.e_);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) new (&e_) E(std::move(o.e_));
    }
    return *this;
  }
  ~expected() { destroy(); }
  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // Does nothing, but lets generic code dereference a void result like any other.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_) std::abort();
  }
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  void destroy() {
    if (!has_) e_.~E();
  }
  bool has_;
  union {
    char dummy_;
    E e_;
  };
};

}  // namespace orvdb
#endif
