/*
 * Builds one Error out of the XML body of a failed answer. The constructor runs the parser with
 * this object as its delegate; the callbacks gather each element's text in a shared buffer and
 * file it under the element's name. Only after the parse does the constructor choose a description
 * and copy the gathered values into the error.
 */
#include "groundwork/aws/AWSQueryError.h"

#include <fmt/format.h>

#include "groundwork/aws/AWSXMLEventReader.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {
constexpr std::string_view kSubscriptionText =
    "Your AWS account is not signed up all services. Please visit https://aws.amazon.com and sign up for S3, "
    "Glacier, SNS and SQS.";
}

AWSQueryError::AWSQueryError(std::string_view domain, std::int32_t httpStatusCode,
                             std::span<const std::uint8_t> responseBody)
    : nsError_(domain, httpStatusCode, "SNS error") {
  // The callbacks run inside this call, so the members they use must be initialized by now.
  AWSXMLEventReader::parse(responseBody, *this);
  // The status is kept whatever the body: the retry rules read it.
  if (parseErrorOccurred_) {
    nsError_ = nsError_.withUserInfo("HTTPStatusCode", static_cast<std::int64_t>(httpStatusCode));
    return;
  }

  std::string description = "unknown AWS error";
  // The subscription code wins over Message. Otherwise a body with Code "Throttling" and Message
  // "Rate exceeded" gives the description "Rate exceeded", with both texts also kept as
  // "AmazonCode" and "AmazonMessage".
  if (auto code = values_.find("Code"); code != values_.end() && code->second == "SubscriptionRequiredException") {
    description = kSubscriptionText;
  } else if (auto message = values_.find("Message"); message != values_.end()) {
    description = message->second;
  }
  Error error(domain, httpStatusCode, description);
  error = error.withUserInfo("HTTPStatusCode", static_cast<std::int64_t>(httpStatusCode));
  for (const auto& [name, text] : values_) error = error.withUserInfo("Amazon" + name, text);
  nsError_ = std::move(error);
}

void AWSQueryError::parserDidStartElement(std::string_view) {
  currentStringBuffer_.clear();
  hasText_ = false;
}

void AWSQueryError::parserDidEndElement(std::string_view name) {
  // The text is kept past the end, so an enclosing element records the text of its last child.
  if (hasText_) values_.insert_or_assign(std::string(name), currentStringBuffer_);
}

void AWSQueryError::parserFoundCharacters(std::string_view text) {
  // Appended, because a parser may deliver one text in several pieces.
  currentStringBuffer_ += text;
  hasText_ = true;
}

void AWSQueryError::parserParseErrorOccurred(const Error& error) {
  // Makes the constructor keep the plain "SNS error" and copy none of the values gathered so far.
  parseErrorOccurred_ = true;
  LogError("error parsing amazon error response: {}", error.localizedDescription());
}

}  // namespace vog
