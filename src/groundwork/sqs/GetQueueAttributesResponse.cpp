/*
 * Walks the name and value pairs of the answer, remembering the latest "Name" so that the "Value"
 * after it can be matched.
 */
#include "groundwork/sqs/GetQueueAttributesResponse.h"

#include "groundwork/aws/AWSXMLEventReader.h"
#include "groundwork/shared/Log.h"

namespace vog {

GetQueueAttributesResponse::GetQueueAttributesResponse(std::span<const std::uint8_t> data) {
  AWSXMLEventReader::parse(data, *this);
}

void GetQueueAttributesResponse::parserDidStartElement(std::string_view name) {
  currentStringBuffer_.clear();
  hasText_ = false;
  if (name == "Attribute") inAttribute_ = true;
}

void GetQueueAttributesResponse::parserDidEndElement(std::string_view name) {
  if (name == "Attribute") {
    inAttribute_ = false;
    return;
  }
  // "Name" and "Value" are common element names, so they count only inside an "Attribute".
  if (!inAttribute_ || !hasText_) return;
  // The name must come before its value: "Name" QueueArn is stored first, then the "Value" that
  // ends next is compared with it and kept. Values under other names are dropped.
  if (name == "Name") {
    lastAttributeName_ = currentStringBuffer_;
  } else if (name == "Value" && lastAttributeName_ == "QueueArn") {
    queueArn_ = currentStringBuffer_;
  }
}

void GetQueueAttributesResponse::parserFoundCharacters(std::string_view text) {
  currentStringBuffer_ += text;
  hasText_ = true;
}

void GetQueueAttributesResponse::parserParseErrorOccurred(const Error& error) {
  LogError("error parsing amazon response: {}", error.localizedDescription());
}

}  // namespace vog
