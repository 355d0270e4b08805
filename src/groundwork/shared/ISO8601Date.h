// The two fixed UTC date forms of request signing ("20150102T030405Z" and
// "20150102") and the parser of the extended ISO 8601 dates in service
// listings ("2015-01-02T03:04:05.678Z"). Formatting is plain arithmetic in
// UTC, so neither the machine's locale nor its time zone changes a text. One
// shared instance, made on first use and never destroyed; every call is safe
// from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class ISO8601Date {
 public:
  static ISO8601Date& sharedISO8601Date();
  static constexpr std::string_view errorDomain() { return "ISO8601DateErrorDomain"; }

  ISO8601Date(const ISO8601Date&) = delete;
  ISO8601Date& operator=(const ISO8601Date&) = delete;

  std::string basicDateTimeStringFromDate(Date date) const;  // yyyyMMdd'T'HHmmss'Z'
  std::string basicDateStringFromDate(Date date) const;      // yyyyMMdd
  // "yyyy-MM-ddTHH:mm:ss.<fraction>Z" to whole seconds (the fraction is
  // ignored); anything else fails with -1 "invalid ISO8601 date '{}'".
  [[nodiscard]] Result<Date> dateFromString(std::string_view text) const;

  // The parse shared with RFC822; nothing when the text does not match.
  static std::optional<Date> parseExtendedISO8601(std::string_view text);

 private:
  ISO8601Date() = default;
};

}  // namespace vog
