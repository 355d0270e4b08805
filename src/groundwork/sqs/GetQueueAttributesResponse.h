// The answer of the SQS GetQueueAttributes action asked for "QueueArn": the
// "Value" of the "Attribute" whose "Name" is QueueArn. Parses at creation;
// immutable afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/SAXParser.h"

namespace vog {

class GetQueueAttributesResponse final : public SAXParserDelegate {
 public:
  explicit GetQueueAttributesResponse(std::span<const std::uint8_t> data);

  const std::optional<std::string>& queueArn() const { return queueArn_; }

  void parserDidStartElement(std::string_view name) override;
  void parserDidEndElement(std::string_view name) override;
  void parserFoundCharacters(std::string_view text) override;
  void parserParseErrorOccurred(const Error& error) override;

 private:
  std::optional<std::string> queueArn_;
  bool inAttribute_ = false;
  std::optional<std::string> lastAttributeName_;
  std::string currentStringBuffer_;
  bool hasText_ = false;
};

}  // namespace vog
