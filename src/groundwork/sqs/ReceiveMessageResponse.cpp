/*
 * Builds messages from the reader's callbacks: a "Message" start empties the pending body and
 * receipt handle, their own end tags fill them, and the "Message" end turns them into one entry.
 * The queue URL is set before parsing because every entry is given it.
 */
#include "groundwork/sqs/ReceiveMessageResponse.h"

#include "groundwork/aws/AWSXMLEventReader.h"
#include "groundwork/shared/Log.h"

namespace vog {

ReceiveMessageResponse::ReceiveMessageResponse(std::string queueURL, std::span<const std::uint8_t> data)
    : queueURL_(std::move(queueURL)) {
  AWSXMLEventReader::parse(data, *this);
}

void ReceiveMessageResponse::parserDidStartElement(std::string_view name) {
  currentStringBuffer_.clear();
  if (name == "Message") {
    // Each message starts empty: a message without a body must not show the previous one's.
    inMessage_ = true;
    body_.reset();
    receiptHandle_.reset();
  }
}

// A "Body" outside a message is stored too, but the next "Message" start discards it, so it
// reaches no entry.
void ReceiveMessageResponse::parserDidEndElement(std::string_view name) {
  // An empty element leaves no value.
  if (name == "Body") {
    body_ = currentStringBuffer_.empty() ? std::nullopt : std::optional(currentStringBuffer_);
  } else if (name == "ReceiptHandle") {
    receiptHandle_ = currentStringBuffer_.empty() ? std::nullopt : std::optional(currentStringBuffer_);
  } else if (name == "Message") {
    messages_.emplace_back(queueURL_, std::move(body_), std::move(receiptHandle_));
    // Moving from an optional leaves it engaged with a moved-from string, so the resets are what
    // empties these.
    body_.reset();
    receiptHandle_.reset();
    inMessage_ = false;
  }
}

void ReceiveMessageResponse::parserFoundCharacters(std::string_view text) { currentStringBuffer_ += text; }

void ReceiveMessageResponse::parserParseErrorOccurred(const Error& error) {
  LogError("error parsing amazon response: {}", error.localizedDescription());
}

}  // namespace vog
