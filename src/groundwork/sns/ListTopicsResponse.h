// The answer of the SNS ListTopics action: the text of every "TopicArn"
// element in document order (the first page only). A malformed answer keeps
// what was read before the fault. Parses at creation; immutable afterwards.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/SAXParser.h"

namespace vog {

class ListTopicsResponse final : public SAXParserDelegate {
 public:
  explicit ListTopicsResponse(std::span<const std::uint8_t> data);

  const std::vector<std::string>& topicArns() const { return topicArns_; }

  void parserDidStartElement(std::string_view name) override;
  void parserDidEndElement(std::string_view name) override;
  void parserFoundCharacters(std::string_view text) override;
  void parserParseErrorOccurred(const Error& error) override;

 private:
  std::vector<std::string> topicArns_;
  std::string currentStringBuffer_;
  bool hasText_ = false;
};

}  // namespace vog
