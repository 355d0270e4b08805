// Assertions that a Result holds a value, printing its error when it does
// not: a bare ASSERT_TRUE(r.has_value()) says only "Actual: false", and a
// failure that comes once in many runs must say why the first time.
//
//   VOG_ASSERT_OK(remote.writeData(...));
//   VOG_EXPECT_OK(parsed) << "while reading " << name;
#pragma once
#include <expected>
#include <optional>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include "groundwork/shared/Error.h"

namespace vog::test {

// The error as a test failure shows it: domain, code and description, and
// the errors it was made from.
inline void printErrorForTest(const Error& error, std::ostream& out) {
  out << error.domain() << " " << error.code() << ": " << error.localizedDescription();
  for (const Error* under = error.underlyingError(); under != nullptr; under = under->underlyingError()) {
    out << " (from " << under->domain() << " " << under->code() << ": " << under->localizedDescription() << ")";
  }
}

inline void printErrorForTest(const std::optional<Error>& error, std::ostream& out) {
  if (error) {
    printErrorForTest(*error, out);
  } else {
    out << "no error given";
  }
}

template <typename T, typename E>
::testing::AssertionResult resultHoldsAValue(const char* expression, const std::expected<T, E>& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  std::ostringstream error;
  printErrorForTest(result.error(), error);
  return ::testing::AssertionFailure() << expression << " failed with " << error.str();
}

}  // namespace vog::test

#define VOG_ASSERT_OK(result) ASSERT_PRED_FORMAT1(::vog::test::resultHoldsAValue, result)
#define VOG_EXPECT_OK(result) EXPECT_PRED_FORMAT1(::vog::test::resultHoldsAValue, result)
