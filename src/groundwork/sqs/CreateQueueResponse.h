// The answer of the SQS CreateQueue action: the text of its last "QueueUrl"
// element when that forms an absolute URL. Parses at creation; immutable afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/SAXParser.h"

namespace vog {

class CreateQueueResponse final : public SAXParserDelegate {
 public:
  explicit CreateQueueResponse(std::span<const std::uint8_t> data);

  const std::optional<std::string>& queueURL() const { return queueURL_; }

  void parserDidStartElement(std::string_view name) override;
  void parserDidEndElement(std::string_view name) override;
  void parserFoundCharacters(std::string_view text) override;
  void parserParseErrorOccurred(const Error& error) override;

 private:
  std::optional<std::string> queueURL_;
  std::string currentStringBuffer_;
  bool hasText_ = false;
};

}  // namespace vog
