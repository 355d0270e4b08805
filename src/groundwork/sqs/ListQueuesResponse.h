// The answer of the SQS ListQueues action: every "QueueUrl" text that forms an
// absolute URL, in document order (the first page only); others are skipped
// with an error line. Parses at creation; immutable afterwards.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/SAXParser.h"

namespace vog {

class ListQueuesResponse final : public SAXParserDelegate {
 public:
  explicit ListQueuesResponse(std::span<const std::uint8_t> data);

  const std::vector<std::string>& queueURLs() const { return queueURLs_; }

  void parserDidStartElement(std::string_view name) override;
  void parserDidEndElement(std::string_view name) override;
  void parserFoundCharacters(std::string_view text) override;
  void parserParseErrorOccurred(const Error& error) override;

 private:
  std::vector<std::string> queueURLs_;
  std::string currentStringBuffer_;
  bool hasText_ = false;
};

}  // namespace vog
