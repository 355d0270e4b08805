// Reports the elements and character data of an XML answer held in memory to a
// SAXParserDelegate in document order (start, characters, end), as an
// event-driven parser would. The document is read with pugixml, which loads no
// DTD and expands no entity of its own; on a malformed document the part read
// before the fault is still reported, then the error. Stateless; one call runs
// on the calling thread.
#pragma once
#include <cstdint>
#include <span>

#include "groundwork/shared/SAXParser.h"

namespace vog {

class AWSXMLEventReader {
 public:
  // Returns false (after parserParseErrorOccurred) when the document is not
  // well-formed XML; an empty body is not.
  static bool parse(std::span<const std::uint8_t> data, SAXParserDelegate& delegate);
};

}  // namespace vog
