// Builds the signed URLs of the AWS query protocol that the SNS and SQS clients
// send: the service endpoint (https unless a test host given with a scheme
// says otherwise), the UTC time stamp, escaped parameter values and the
// signature version 2 appended last. Stateless; safe on any thread.
#pragma once
#include <string>
#include <string_view>

#include "groundwork/aws/SignatureV2Provider.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class AWSQueryURL {
 public:
  // The signature method and version every query names before it is signed.
  static constexpr std::string_view kSignatureParameters = "&SignatureMethod=HmacSHA256&SignatureVersion=2";

  // An endpoint without a scheme (a test host given as "host:port") gets "https://".
  static std::string endpointWithScheme(std::string_view endpoint);
  // "yyyy-MM-ddTHH:mm:ssZ" in UTC.
  static std::string timestampForDate(Date date);
  // Every byte but the unreserved URL characters percent-escaped.
  static std::string escaped(std::string_view value);
  // `unsignedURL` + "&Signature=" + the escaped signature of "GET" and it.
  // A text that is not an absolute URL is a programming error ("url may not be nil!").
  [[nodiscard]] static Result<std::string> signedURL(std::string unsignedURL, const SignatureV2Provider& sap);
};

}  // namespace vog
