// Builds the error of a failed Glacier answer: code -51002 in the given
// domain, "Glacier error <status>" or the JSON body's "message" as
// description, "AmazonMessage", "AmazonCode" and "HTTPStatusCode" in the user
// information. Stateless; safe on any thread.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class GlacierError {
 public:
  static constexpr std::string_view kSubscriptionRequiredText =
      "Your AWS account is not signed up for all services. Please visit https://aws.amazon.com and sign up for S3, "
      "Glacier, SNS and SQS.";

  static Error glacierErrorWithDomain(std::string_view domain, std::int32_t httpStatusCode,
                                      std::span<const std::uint8_t> responseBody);
};

}  // namespace vog
