/*
 * Passes the text to the ISO8601Date parser and reports a mismatch under the S3 error domain and
 * code.
 */
#include "groundwork/shared/RFC822.h"

#include <fmt/format.h>

#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

Result<Date> RFC822::dateFromString(std::string_view text) {
  auto d = ISO8601Date::parseExtendedISO8601(text);
  if (!d) return fail(kS3ServiceErrorDomain, -51003, fmt::format("invalid RFC822 date '{}'", text));
  return *d;
}

}  // namespace vog
