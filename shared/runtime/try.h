// Early-return helpers for Result<T> (std::expected<T, vantrel_runtime::Error>).
//
//   Result<Profile> read(std::string_view text) {
//     auto doc = VANTREL_TRY(vantrel_runtime::parse_strict(text));   // returns the error on failure
//     VANTREL_TRY_VOID(check(doc));
//     ...
//   }
//
// They use a GNU statement expression (g++ and clang both accept it), so they work inside any
// expression of a function returning Result<U> or std::unexpected-compatible types. Inside a
// coroutine use VANTREL_CO_TRY, which leaves with co_return. They take the expression as variadic
// arguments, so a template argument list with commas needs no extra parentheses.
#pragma once

#include <expected>
#include <utility>

#define VANTREL_TRY(...)                                                                      \
  ({                                                                                          \
    auto&& vantrel_try_result_ = (__VA_ARGS__);                                               \
    if (!vantrel_try_result_) return std::unexpected(std::move(vantrel_try_result_).error()); \
    std::move(*vantrel_try_result_);                                                          \
  })

#define VANTREL_TRY_VOID(...)                                                                 \
  do {                                                                                        \
    auto&& vantrel_try_result_ = (__VA_ARGS__);                                               \
    if (!vantrel_try_result_) return std::unexpected(std::move(vantrel_try_result_).error()); \
  } while (0)

#define VANTREL_CO_TRY(...)                                                                      \
  ({                                                                                             \
    auto&& vantrel_try_result_ = (__VA_ARGS__);                                                  \
    if (!vantrel_try_result_) co_return std::unexpected(std::move(vantrel_try_result_).error()); \
    std::move(*vantrel_try_result_);                                                             \
  })
