// Double fields of binary records: the String encoding of the value's text
// in the fixed "%f" form (six decimals), written and parsed without the
// process locale. Reading accepts any decimal form, exponents included.
// Stateless; callable from any thread.
#pragma once
#include <string>
#include <string_view>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class DoubleIO {
 public:
  static constexpr std::string_view errorDomain() { return "DoubleIOErrorDomain"; }

  static void write(double value, Bytes& to);
  [[nodiscard]] static Result<void> write(double value, BufferedOutputStream& to);
  // A nil string fails with code -1; text that is not a number reads as 0.
  [[nodiscard]] static Result<double> read(BufferedInputStream& from);

  // The "%f" text of a value, independent of the locale.
  static std::string textOf(double value);
  // Like strtod in the C locale: leading blanks and sign, decimal or exponent
  // form, "inf" and "nan"; 0 for anything else.
  static double valueOf(std::string_view text);
};

}  // namespace vog
