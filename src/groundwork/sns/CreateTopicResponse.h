// The answer of the SNS CreateTopic action, read for the text of its last
// "TopicArn" element; a malformed answer keeps what was read before the fault.
// Parses at creation; an immutable value afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/SAXParser.h"

namespace vog {

class CreateTopicResponse final : public SAXParserDelegate {
 public:
  explicit CreateTopicResponse(std::span<const std::uint8_t> data);

  const std::optional<std::string>& topicArn() const { return topicArn_; }

  void parserDidStartElement(std::string_view name) override;
  void parserDidEndElement(std::string_view name) override;
  void parserFoundCharacters(std::string_view text) override;
  void parserParseErrorOccurred(const Error& error) override;

 private:
  std::optional<std::string> topicArn_;
  std::string currentStringBuffer_;
  bool hasText_ = false;
};

}  // namespace vog
