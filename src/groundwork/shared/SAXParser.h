// Reports the raw XML events of a file (elements, character data, comments,
// processing instructions, entity references) to a delegate as Expat meets
// them, without building a tree. No program calls the parser itself (it is a
// library of its own, so that none links Expat for it); the Amazon clients'
// answer readers take the same delegate (AWSXMLEventReader). No DTD or
// external entity is ever loaded. A parser serves one run at a time on the
// calling thread; delegate calls arrive on that thread in order.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

inline constexpr std::string_view kXMLParserErrorDomain = "XMLParserErrorDomain";

// Every operation is optional: the defaults do nothing. Identifiers that the
// document leaves out arrive as nullopt.
class SAXParserDelegate {
 public:
  using OptionalText = std::optional<std::string_view>;
  virtual ~SAXParserDelegate() = default;
  virtual void parserDidStartElement(std::string_view /*name*/) {}
  virtual void parserDidEndElement(std::string_view /*name*/) {}
  virtual void parserFoundCharacters(std::string_view /*text*/) {}
  virtual void foundProcessingInstructionWithTarget(std::string_view /*target*/, std::string_view /*data*/) {}
  virtual void parserFoundComment(std::string_view /*text*/) {}
  virtual void parserFoundExternalEntityWithContext(OptionalText /*context*/, OptionalText /*base*/,
                                                    OptionalText /*systemId*/, OptionalText /*publicId*/) {}
  virtual void parserFoundExternalEntityWithName(std::string_view /*name*/, OptionalText /*base*/,
                                                 OptionalText /*systemId*/, OptionalText /*notationName*/) {}
  virtual void parserParseErrorOccurred(const Error& /*error*/) {}
  virtual void parserDidFinish() {}
};

class SAXParser {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit SAXParser(std::string path) : path_(std::move(path)) {}
  // Not owned; must outlive parse().
  void setDelegate(SAXParserDelegate* delegate) { delegate_ = delegate; }
  // Runs to the end of the file or the first error; always ends with
  // parserDidFinish. An exception thrown by a delegate call stops the parse
  // and is reported as a parse error ("XMLParserErrorDomain" -1).
  void parse();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  SAXParserDelegate* delegate_ = nullptr;
  bool inCdata_ = false;
  void* parser_ = nullptr;  // the Expat parser of the running parse()
  // An exception from a delegate call, caught before it could cross Expat's
  // C frames; it stops the parse and is reported as its error.
  std::optional<Error> callbackError_;
  friend struct SAXParserCallbacks;
};

}  // namespace vog
