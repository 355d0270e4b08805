/*
 * Reads the subscription's ARN from the answer, joining text pieces between tags and storing them
 * when "SubscriptionArn" ends.
 */
#include "groundwork/sns/SubscribeResponse.h"

#include "groundwork/aws/AWSXMLEventReader.h"
#include "groundwork/shared/Log.h"

namespace vog {

SubscribeResponse::SubscribeResponse(std::span<const std::uint8_t> data) {
  AWSXMLEventReader::parse(data, *this);
}

void SubscribeResponse::parserDidStartElement(std::string_view) {
  currentStringBuffer_.clear();
  // Tells an element with no text from one with text, so that an empty "SubscriptionArn" leaves
  // the optional as it was.
  hasText_ = false;
}

void SubscribeResponse::parserDidEndElement(std::string_view name) {
  if (name == "SubscriptionArn" && hasText_) subscriptionArn_ = currentStringBuffer_;
}

void SubscribeResponse::parserFoundCharacters(std::string_view text) {
  currentStringBuffer_ += text;
  hasText_ = true;
}

void SubscribeResponse::parserParseErrorOccurred(const Error& error) {
  // Parsing trouble is not passed on; SNS::subscribeQueueArn notices only a missing ARN.
  LogError("error parsing amazon response: {}", error.localizedDescription());
}

}  // namespace vog
