/*
 * Collects the text of the current element while the reader calls back, and keeps it when a
 * "TopicArn" element ends.
 */
#include "groundwork/sns/CreateTopicResponse.h"

#include "groundwork/aws/AWSXMLEventReader.h"
#include "groundwork/shared/Log.h"

namespace vog {

CreateTopicResponse::CreateTopicResponse(std::span<const std::uint8_t> data) {
  LogDebug("createtopicresponse: {}", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // The callbacks run on this object before its constructor returns; the default member
  // initializers have already set the fields they use.
  AWSXMLEventReader::parse(data, *this);
}

void CreateTopicResponse::parserDidStartElement(std::string_view) {
  currentStringBuffer_.clear();
  hasText_ = false;
}

void CreateTopicResponse::parserDidEndElement(std::string_view name) {
  // A later element overwrites an earlier one, but an empty one has no text and leaves the earlier
  // value.
  if (name == "TopicArn" && hasText_) topicArn_ = currentStringBuffer_;
}

void CreateTopicResponse::parserFoundCharacters(std::string_view text) {
  // A parser may deliver one text in several pieces, so they are joined.
  currentStringBuffer_ += text;
  hasText_ = true;
}

void CreateTopicResponse::parserParseErrorOccurred(const Error& error) {
  LogError("error parsing amazon response: {}", error.localizedDescription());
}

}  // namespace vog
