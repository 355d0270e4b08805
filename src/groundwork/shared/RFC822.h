// The parser of the dates in S3 listings. Despite its name it reads the same
// extended ISO 8601 form as ISO8601Date ("2015-01-02T03:04:05.678Z", to whole
// seconds in UTC). Stateless; safe on any thread.
#pragma once
#include <string_view>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class RFC822 {
 public:
  // A text that does not match fails with -51003 in "S3ServiceErrorDomain",
  // "invalid RFC822 date '{}'".
  [[nodiscard]] static Result<Date> dateFromString(std::string_view text);
};

}  // namespace vog
