/*
 * Prepares the text of signed query URLs in one direction: endpoint, time stamp and escaped values
 * go into an unsigned URL, and the signing step closes it. Nothing may be added after the
 * signature.
 */
#include "groundwork/aws/AWSQueryURL.h"

#include <cassert>
#include <ctime>

#include <fmt/format.h>

#include "groundwork/aws/AWSURLParts.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

std::string AWSQueryURL::endpointWithScheme(std::string_view endpoint) {
  if (endpoint.find("://") != std::string_view::npos) return std::string(endpoint);
  return "https://" + std::string(endpoint);
}

std::string AWSQueryURL::timestampForDate(Date date) {
  std::time_t seconds = static_cast<std::time_t>(date.millisSince1970() / 1000);
  // Division truncates toward zero, so -1 ms would give second 0; stepping back gives 23:59:59 on
  // the day before the epoch.
  if (date.millisSince1970() < 0 && date.millisSince1970() % 1000 != 0) --seconds;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string AWSQueryURL::escaped(std::string_view value) { return StringExtra::stringByEscapingURLCharacters(value); }

Result<std::string> AWSQueryURL::signedURL(std::string unsignedURL, const SignatureV2Provider& sap) {
  assert(AWSURLParts::parse(unsignedURL).has_value() && "url may not be nil!");
  VOG_TRY(signature, sap.signatureForHTTPMethod("GET", unsignedURL));
  // Appended only after signing, since the signature covers the URL without this parameter.
  unsignedURL += "&Signature=";
  unsignedURL += escaped(signature);
  return unsignedURL;
}

}  // namespace vog
