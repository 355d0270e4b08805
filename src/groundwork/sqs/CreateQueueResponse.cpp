/*
 * Collects element text from the reader's callbacks and keeps a "QueueUrl" only if it parses as a
 * URL.
 */
#include "groundwork/sqs/CreateQueueResponse.h"

#include "groundwork/aws/AWSURLParts.h"
#include "groundwork/aws/AWSXMLEventReader.h"
#include "groundwork/shared/Log.h"

namespace vog {

CreateQueueResponse::CreateQueueResponse(std::span<const std::uint8_t> data) { AWSXMLEventReader::parse(data, *this); }

void CreateQueueResponse::parserDidStartElement(std::string_view) {
  currentStringBuffer_.clear();
  hasText_ = false;
}

void CreateQueueResponse::parserDidEndElement(std::string_view name) {
  if (name != "QueueUrl" || !hasText_) return;
  // The last element with text decides: a valid URL followed by an invalid one ends with none, so
  // the caller reports a missing URL. An empty element is passed over above and changes nothing.
  if (AWSURLParts::parse(currentStringBuffer_))
    queueURL_ = currentStringBuffer_;
  else
    queueURL_.reset();
}

void CreateQueueResponse::parserFoundCharacters(std::string_view text) {
  currentStringBuffer_ += text;
  hasText_ = true;
}

void CreateQueueResponse::parserParseErrorOccurred(const Error& error) {
  LogError("error parsing amazon response: {}", error.localizedDescription());
}

}  // namespace vog
