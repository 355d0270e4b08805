// Turns the XML error document of a failed SNS or SQS answer into an error
// whose code is the HTTP status, with "HTTPStatusCode" and "Amazon" + the name
// of each element of the document in its user information. Parses at
// creation; used on one thread.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"
#include "groundwork/shared/SAXParser.h"

namespace vog {

class AWSQueryError final : public SAXParserDelegate {
 public:
  AWSQueryError(std::string_view domain, std::int32_t httpStatusCode, std::span<const std::uint8_t> responseBody);

  const Error& nsError() const { return nsError_; }
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

  void parserDidStartElement(std::string_view name) override;
  void parserDidEndElement(std::string_view name) override;
  void parserFoundCharacters(std::string_view text) override;
  void parserParseErrorOccurred(const Error& error) override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::string currentStringBuffer_;
  bool hasText_ = false;
  bool parseErrorOccurred_ = false;
  Error nsError_;
};

}  // namespace vog
