/*
 * Loads the whole XML document into a tree, then walks it and replays it as parser events. An
 * explicit stack holds the nodes still to be visited. The delegate gets the finish call on success
 * and failure alike, after the error if there is one.
 */
#include "groundwork/aws/AWSXMLEventReader.h"

#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace vog {

namespace {

// Depth-first without recursion, so a deeply nested answer cannot exhaust the stack.
void report(const pugi::xml_node& root, SAXParserDelegate& delegate) {
  // An element is visited twice: unopened for its start event, opened for its end event.
  struct Frame {
    pugi::xml_node node;
    bool opened;
  };
  std::vector<Frame> stack;
  // Siblings are pushed last to first, so that the first one is popped first.
  for (pugi::xml_node child = root.last_child(); child; child = child.previous_sibling()) stack.push_back({child, false});
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    switch (frame.node.type()) {
      case pugi::node_element:
        if (frame.opened) {
          delegate.parserDidEndElement(frame.node.name());
        } else {
          delegate.parserDidStartElement(frame.node.name());
          // Pushed beneath its children, so the end event waits for them: "<a><b/>x</a>" reports
          // start a, start b, end b, characters x, end a.
          stack.push_back({frame.node, true});
          for (pugi::xml_node child = frame.node.last_child(); child; child = child.previous_sibling())
            stack.push_back({child, false});
        }
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        delegate.parserFoundCharacters(frame.node.value());
        break;
      default:
        break;
    }
  }
}

}  // namespace

bool AWSXMLEventReader::parse(std::span<const std::uint8_t> data, SAXParserDelegate& delegate) {
  pugi::xml_document doc;
  // Whitespace between elements is character data, as an event-driven parser reports it.
  pugi::xml_parse_result parsed =
      data.empty() ? pugi::xml_parse_result()
                   : doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  // Gives an empty body a definite failure status in place of the default-constructed one.
  if (data.empty()) parsed.status = pugi::status_no_document_element;
  // Must run before the error check, so that the readable part arrives ahead of the error.
  report(doc, delegate);
  if (!parsed) {
    delegate.parserParseErrorOccurred(Error(kXMLParserErrorDomain, static_cast<std::int64_t>(parsed.status),
                                            fmt::format("{} at offset {}", parsed.description(), parsed.offset)));
    delegate.parserDidFinish();
    return false;
  }
  delegate.parserDidFinish();
  return true;
}

}  // namespace vog
