// Streams an XML property-list file to a delegate: each value is reported with
// the key it belongs to (or the key of the array holding it), and each nested
// dictionary or array reports its start and end, without building a tree. No
// program calls it (it is a library of its own, so that none links Expat for
// it). No DTD is loaded. A parser serves one run at a time on the calling thread;
// delegate calls arrive on that thread in document order.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Error.h"

namespace vog {

class XMLPlistParser;

// Every operation has an empty default. `key` is the value's own key;
// `arrayKey` the key of the enclosing array (empty for an array without one).
class XMLPlistParserDelegate {
 public:
  virtual ~XMLPlistParserDelegate() = default;
  virtual void didStartDict(XMLPlistParser&, std::string_view /*key*/) {}
  virtual void didStartDictInArray(XMLPlistParser&, std::string_view /*arrayKey*/) {}
  virtual void didEndDict(XMLPlistParser&, std::string_view /*key*/) {}
  virtual void didEndDictInArray(XMLPlistParser&, std::string_view /*arrayKey*/) {}
  virtual void didStartArray(XMLPlistParser&, std::string_view /*key*/) {}
  virtual void didStartArrayInArray(XMLPlistParser&, std::string_view /*arrayKey*/) {}
  virtual void didEndArray(XMLPlistParser&, std::string_view /*key*/) {}
  virtual void didEndArrayInArray(XMLPlistParser&, std::string_view /*arrayKey*/) {}
  // An empty string element reports empty text.
  virtual void foundString(XMLPlistParser&, std::string_view /*text*/, std::string_view /*key*/) {}
  virtual void foundStringInArray(XMLPlistParser&, std::string_view /*text*/, std::string_view /*arrayKey*/) {}
  virtual void foundInteger(XMLPlistParser&, std::int32_t /*value*/, std::string_view /*key*/) {}
  virtual void foundIntegerInArray(XMLPlistParser&, std::int32_t /*value*/, std::string_view /*arrayKey*/) {}
  virtual void foundReal(XMLPlistParser&, double /*value*/, std::string_view /*key*/) {}
  virtual void foundRealInArray(XMLPlistParser&, double /*value*/, std::string_view /*arrayKey*/) {}
  virtual void foundBoolean(XMLPlistParser&, bool /*value*/, std::string_view /*key*/) {}
  virtual void foundBooleanInArray(XMLPlistParser&, bool /*value*/, std::string_view /*arrayKey*/) {}
  virtual void parseErrorOccurred(XMLPlistParser&, const Error& /*error*/, std::int64_t /*lineNumber*/,
                                  std::int64_t /*columnNumber*/) {}
  virtual void parserDidEndPlist(XMLPlistParser&) {}
};

class XMLPlistParser {
 public:
  static constexpr std::size_t kMaxDepth = 256;

  explicit XMLPlistParser(std::string path) : path_(std::move(path)) {}
  // Not owned; must outlive parse().
  void setDelegate(XMLPlistParserDelegate* delegate) { delegate_ = delegate; }
  // Runs to the end of the document (parserDidEndPlist) or to the first error
  // (parseErrorOccurred). Containers nested deeper than kMaxDepth, and an
  // exception thrown by a delegate call, end the parse with a
  // "PListErrorDomain" -1 error.
  void parse();

  const std::string& path() const { return path_; }

 private:
  friend struct XMLPlistParserCallbacks;
  void elementStarted(std::string_view name);
  void elementEnded(std::string_view name);
  std::string topKey() const { return keyNames_.empty() ? std::string() : keyNames_.back(); }

  std::string path_;
  XMLPlistParserDelegate* delegate_ = nullptr;
  std::vector<std::string> keyNames_;
  std::vector<std::string> containerNames_;
  std::optional<std::string> currentStringValue_;
  void* parser_ = nullptr;  // the Expat parser of the running parse()
  // Set when a delegate call threw (caught before it could cross Expat's C
  // frames) or the document nested too deeply; it stops the parse.
  std::optional<Error> stopError_;
};

}  // namespace vog
