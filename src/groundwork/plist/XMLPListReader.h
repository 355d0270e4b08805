// Turns the text of an XML property list back into a DictNode. The whole
// document is parsed into a tree first (pugixml), then walked. No document
// type definition is ever loaded and no entity declared by the document is
// expanded: a DOCTYPE with an internal subset is refused, since these files
// come back from destinations. String values are unescaped a second time
// (the five predefined entities and numeric character references, including
// the writer's escapes for control characters and stray bytes; see
// XMLPListWriter.h). A reader belongs to one call; any number may run on
// different threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/Error.h"

namespace pugi {
class xml_node;
}

namespace vog {

class ArrayNode;

inline constexpr std::string_view kXMLPlistReaderErrorDomain = "XMLPlistReaderErrorDomain";

class XMLPListReader {
 public:
  // The text is viewed, not copied: it must outlive the reader.
  explicit XMLPListReader(std::string_view data) : data_(data) {}

  // The root dictionary, or the error (no partial tree).
  [[nodiscard]] Result<DictNode> read();

  // The reader-side (second) unescaping of a string value. An ampersand that
  // begins no known reference is kept as it is.
  static std::string unescapeStringValue(std::string_view s);

 private:
  Result<ArrayNode> readArray(const pugi::xml_node& element, int depth);
  Result<DictNode> readDict(const pugi::xml_node& element, int depth);
  Result<std::unique_ptr<PListNode>> makeNode(const pugi::xml_node& element, int depth);

  std::string_view data_;
};

}  // namespace vog
