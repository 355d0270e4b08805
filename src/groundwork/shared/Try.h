// Early-return helpers for Result<T> chains, in every layer:
// VOG_TRY(x, expr) binds x to the value of expr or returns its error;
// VOG_TRYV(expr) does the same for Result<void>. Stateless macros.
#pragma once
#include <expected>
#include <utility>

#define VOG_TRY_CONCAT_(a, b) a##b
#define VOG_TRY_CONCAT(a, b) VOG_TRY_CONCAT_(a, b)

#define VOG_TRY(var, expr)                                                     \
  auto VOG_TRY_CONCAT(var, _result_) = (expr);                                 \
  if (!VOG_TRY_CONCAT(var, _result_))                                          \
    return std::unexpected(std::move(VOG_TRY_CONCAT(var, _result_)).error());  \
  auto var = std::move(*VOG_TRY_CONCAT(var, _result_))

#define VOG_TRYV(expr)                                          \
  do {                                                          \
    auto vog_try_result_ = (expr);                              \
    if (!vog_try_result_)                                       \
      return std::unexpected(std::move(vog_try_result_).error()); \
  } while (0)
