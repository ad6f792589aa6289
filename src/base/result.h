// Errors as values. Every component returns Result<T, E> (or Status<E> when
// there is nothing to return) with its own error type; nothing throws across
// a component boundary. A Result holds either a value or an error, never both.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tq {

// Wraps an error so that Result's constructors can tell it from a value even
// when T and E are the same type.
template <typename E>
struct Err {
  E error;
};
template <typename E>
Err(E) -> Err<E>;

template <typename E>
Err<std::decay_t<E>> make_err(E&& e) { return Err<std::decay_t<E>>{std::forward<E>(e)}; }

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : state_(std::in_place_index<0>, v) {}
  Result(T&& v) : state_(std::in_place_index<0>, std::move(v)) {}
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : state_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <typename G>
  Result(Err<G> e) : state_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  template <typename U>
  T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> state_;
};

// The result of an operation that yields nothing but may fail.
template <typename E>
class [[nodiscard]] Status {
 public:
  Status() = default;
  template <typename G>
  Status(Err<G> e) : error_(E(std::move(e.error))), failed_(true) {}

  static Status success() { return Status(); }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

// A plain error for components whose callers only need a sentence.
struct Error {
  std::string message;
};

}  // namespace tq

// Propagates the error of a Result/Status expression from the enclosing
// function, which must return a Result or Status with a compatible error.
#define TQ_TRY(expr)                                        \
  do {                                                      \
    auto&& tq_try_result_ = (expr);                         \
    if (!tq_try_result_.ok())                               \
      return ::tq::make_err(std::move(tq_try_result_).error()); \
  } while (0)

#define TQ_CONCAT_INNER(a, b) a##b
#define TQ_CONCAT(a, b) TQ_CONCAT_INNER(a, b)
// Declares `lhs` from the value of a Result expression, or returns its error.
#define TQ_ASSIGN_OR_RETURN(lhs, expr) TQ_ASSIGN_OR_RETURN_IMPL(TQ_CONCAT(tq_aor_, __LINE__), lhs, expr)
#define TQ_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                        \
  if (!tmp.ok()) return ::tq::make_err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
