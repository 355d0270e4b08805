/*
 * Reads a delete result in one pass at construction and keeps the code of each failed key. A
 * document that does not parse, or whose root is not DeleteResult, leaves the map empty, just as a
 * result without errors does.
 */
#include "groundwork/s3/S3MultiDeleteResponse.h"

#include <pugixml.hpp>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/XMLNodeExtra.h"

namespace vog {

S3MultiDeleteResponse::S3MultiDeleteResponse(std::span<const std::uint8_t> data) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(data.data(), data.size(), pugi::parse_default);
  if (!parsed) {
    LogError("error parsing amazon response: {}", parsed.description());
    return;
  }
  pugi::xml_node root = doc.document_element();
  if (!root || XMLNodeExtra::localName(root) != "DeleteResult") return;
  for (pugi::xml_node error = root.first_child(); error; error = error.next_sibling()) {
    if (error.type() != pugi::node_element || XMLNodeExtra::localName(error) != "Error") continue;
    // Declared inside the loop so that a field missing from one Error is empty instead of carrying
    // over the previous one's value.
    std::string key, code, message;
    for (pugi::xml_node child = error.first_child(); child; child = child.next_sibling()) {
      std::string_view name = XMLNodeExtra::localName(child);
      if (name == "Key") key = child.child_value();
      else if (name == "Code") code = child.child_value();
      else if (name == "Message") message = child.child_value();
    }
    // Logged before the key check, so an error without a key still leaves a trace.
    LogError("{}: {} ({})", key, code, message);
    // An error without a key names no object: nothing to store.
    if (!key.empty()) errorCodesByPath_[key] = code;
  }
}

}  // namespace vog
