// Result<T, E>: the value-or-error return type of the core; errors are values, never exceptions.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tryx {

// Carries an error from fail() into a Result. Being a type of its own, it keeps an error distinct
// from a value even where T and E are the same, as in Result<std::string, std::string>.
template <class E>
struct Failure {
  E error;
};

// Wraps an error so that it converts into any Result<T, E>.
template <class E>
[[nodiscard]] Failure<std::decay_t<E>> fail(E&& error) {
  // The decayed type turns a string literal into a const char* held here; the text is copied once
  // a Result with a std::string error is built from it.
  return {std::forward<E>(error)};
}

// Holds exactly one alternative, addressed by index rather than by type so that T and E may
// coincide.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
    requires std::is_constructible_v<E, F>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Check ok() first: on a failure std::get throws std::bad_variant_access, as error() does on a
  // success.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Success is the absence of an error, so `return {};` reports it.
  Result() = default;
  template <class F>
    requires std::is_constructible_v<E, F>
  Result(Failure<F> failure) : error_(std::move(failure.error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  // Requires a failure: dereferencing the empty optional of a success is undefined and, unlike in
  // the primary template, does not throw.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace tryx
