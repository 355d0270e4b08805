/*
 * Collects the text of each "QueueUrl" from the reader's callbacks and lists those that parse as
 * URLs.
 */
#include "groundwork/sqs/ListQueuesResponse.h"

#include "groundwork/aws/AWSURLParts.h"
#include "groundwork/aws/AWSXMLEventReader.h"
#include "groundwork/shared/Log.h"

namespace vog {

ListQueuesResponse::ListQueuesResponse(std::span<const std::uint8_t> data) {
  LogDebug("listqueuesresponse: {}", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // Runs the callbacks below on this object, so the list is complete when the constructor returns.
  AWSXMLEventReader::parse(data, *this);
}

void ListQueuesResponse::parserDidStartElement(std::string_view) {
  currentStringBuffer_.clear();
  hasText_ = false;
}

void ListQueuesResponse::parserDidEndElement(std::string_view name) {
  // An element without text is skipped silently; the error line below is for text that is no URL.
  if (name != "QueueUrl" || !hasText_) return;
  // One bad entry does not end the list: of a good, a bad and a good URL, the two good ones remain
  // in their order.
  if (AWSURLParts::parse(currentStringBuffer_))
    queueURLs_.push_back(currentStringBuffer_);
  else
    LogError("QueueUrl is invalid: {}", currentStringBuffer_);
}

void ListQueuesResponse::parserFoundCharacters(std::string_view text) {
  currentStringBuffer_ += text;
  hasText_ = true;
}

void ListQueuesResponse::parserParseErrorOccurred(const Error& error) {
  LogError("error parsing amazon response: {}", error.localizedDescription());
}

}  // namespace vog
