// Early-return propagation for std::expected (GNU statement expressions, g++ and clang).
//   auto text = TARN_TRY(read_text(path));       // same error type, passed up unchanged
//   auto path = TARN_TRY_TEXT(decode_arg_string(call, "path")); // error becomes its text
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace tarn::detail {

// Unwraps a std::expected in the middle of an expression. Both macros evaluate their argument
// once, return its error from the enclosing function if it failed, and otherwise yield the value
// that take() moves out. take() does no check itself, so the test must come first.
template <class T, class E> T take(std::expected<T, E>&& r) {
  // Returned by value, because the macro's own result object is gone once its block ends; a void
  // result has nothing to move.
  if constexpr (!std::is_void_v<T>)
    return std::move(*r);
}

// A std::string has no message(), so string errors choose this overload and pass through.
inline std::string error_text(std::string e) {
  return e;
}
template <class E>
requires requires(const E& e) {
  e.message();
}
std::string error_text(const E& e) {
  return std::string(e.message());
}

} // namespace tarn::detail

// Variadic, so an argument with commas in template brackets, like f<A, B>(x), stays whole. A named
// variable passed here is moved from.
#define TARN_TRY(...)                                                                              \
  ({                                                                                               \
    auto&& tarn_try_r_ = (__VA_ARGS__);                                                            \
    if (!tarn_try_r_)                                                                              \
      return ::std::unexpected(::std::move(tarn_try_r_).error());                                  \
    ::tarn::detail::take(::std::move(tarn_try_r_));                                                \
  })

#define TARN_TRY_TEXT(...)                                                                         \
  ({                                                                                               \
    auto&& tarn_try_r_ = (__VA_ARGS__);                                                            \
    if (!tarn_try_r_)                                                                              \
      return ::std::unexpected(::tarn::detail::error_text(::std::move(tarn_try_r_).error()));      \
    ::tarn::detail::take(::std::move(tarn_try_r_));                                                \
  })
