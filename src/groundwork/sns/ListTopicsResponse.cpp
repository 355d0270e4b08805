/*
 * Gathers element text through the reader's callbacks and appends it to the list at the end of
 * each "TopicArn" that has text.
 */
#include "groundwork/sns/ListTopicsResponse.h"

#include "groundwork/aws/AWSXMLEventReader.h"
#include "groundwork/shared/Log.h"

namespace vog {

ListTopicsResponse::ListTopicsResponse(std::span<const std::uint8_t> data) {
  LogDebug("createtopicresponse: {}", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  AWSXMLEventReader::parse(data, *this);
}

void ListTopicsResponse::parserDidStartElement(std::string_view) {
  // Only a start tag clears the buffer, so text left from one element cannot run into the next.
  currentStringBuffer_.clear();
  hasText_ = false;
}

void ListTopicsResponse::parserDidEndElement(std::string_view name) {
  // Empty elements add no entry; repeated ARNs are kept as they come.
  if (name == "TopicArn" && hasText_) topicArns_.push_back(currentStringBuffer_);
}

void ListTopicsResponse::parserFoundCharacters(std::string_view text) {
  currentStringBuffer_ += text;
  hasText_ = true;
}

void ListTopicsResponse::parserParseErrorOccurred(const Error& error) {
  // Only logs: the caller sees a shorter list, not an error.
  LogError("error parsing amazon response: {}", error.localizedDescription());
}

}  // namespace vog
