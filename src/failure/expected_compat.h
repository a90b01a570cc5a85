// The subset of `expected` this program uses, for front ends whose standard
// library hides its own: clang before 16 cannot instantiate libstdc++ 12's
// (conditionally trivial special members), and the header then declares
// nothing. The coverage-guided fuzzing build needs such a clang. The release
// and test builds use the standard library's, and never see this file's
// definitions.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#if !defined(__cpp_lib_expected)

namespace std {

template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;
  // The constraint leaves copies and moves of an unexpected to the defaulted constructors; without
  // it this template would win for a non-const lvalue.
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : e_(std::forward<Err>(e)) {}

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};

template <class E>
unexpected(E) -> unexpected<E>;

namespace palimbra_compat {
// Lets the value constructor of expected turn away an unexpected, so a returned failure reaches
// the error constructors even if T could be built from one.
template <class U>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<unexpected<E>> = true;
}  // namespace palimbra_compat

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // Implicit only when U converts to T implicitly: an expected of std::string can be returned
  // straight from a string literal, while a T with an explicit constructor must be spelled out.
  // The excluded types belong to the copy, in-place and error constructors.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           !palimbra_compat::is_unexpected<remove_cvref_t<U>> &&
           is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>) expected(U&& u)
      : v_(in_place_index<0>, std::forward<U>(u)) {}
  // The alternative is picked by index, not by type, so T and E may be the same type.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : v_(in_place_index<0>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Needs a value: on a held error std::get throws bad_variant_access, while value() aborts.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return checked(), std::get<0>(v_); }
  constexpr const T& value() const& { return checked(), std::get<0>(v_); }
  constexpr T&& value() && { return checked(), std::get<0>(std::move(v_)); }
  // The fallback argument is evaluated by the caller even when a value is held; it is converted to
  // T only when needed.
  template <class U>
  constexpr T value_or(U&& u) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(u));
  }
  template <class U>
  constexpr T value_or(U&& u) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(u));
  }

  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    // Destroys whatever is held, an error included, before building the new T, so the arguments
    // must not refer into the old contents.
    return v_.template emplace<0>(std::forward<Args>(args)...);
  }

 private:
  constexpr void checked() const {
    if (!has_value()) std::abort();
  }
  variant<T, E> v_;
};

// A variant cannot hold void, so this form stores only an optional error, and its absence means
// success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (e_) std::abort();
  }

  // Call only after has_value() returned false: dereferencing an empty optional is undefined,
  // unlike the std::get of the general form, which throws.
  constexpr E& error() & { return *e_; }
  constexpr const E& error() const& { return *e_; }
  constexpr E&& error() && { return std::move(*e_); }

 private:
  optional<E> e_;
};

}  // namespace std

#endif
