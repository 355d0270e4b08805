// The answer of the SQS ReceiveMessage action: one SQSMessage per "Message"
// element, in document order, each with the "Body" and "ReceiptHandle" found
// inside that message only (a message without a body has none). Parses at
// creation; immutable afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/SAXParser.h"
#include "groundwork/sqs/SQSMessage.h"

namespace vog {

class ReceiveMessageResponse final : public SAXParserDelegate {
 public:
  ReceiveMessageResponse(std::string queueURL, std::span<const std::uint8_t> data);

  const std::string& queueURL() const { return queueURL_; }
  const std::vector<SQSMessage>& messages() const { return messages_; }

  void parserDidStartElement(std::string_view name) override;
  void parserDidEndElement(std::string_view name) override;
  void parserFoundCharacters(std::string_view text) override;
  void parserParseErrorOccurred(const Error& error) override;

 private:
  std::string queueURL_;
  std::vector<SQSMessage> messages_;
  bool inMessage_ = false;
  std::optional<std::string> body_;
  std::optional<std::string> receiptHandle_;
  std::string currentStringBuffer_;
};

}  // namespace vog
