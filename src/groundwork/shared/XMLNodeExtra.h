// Finding one child of an XML document node by an XPath query, with the log
// lines that tell a reader of the logs when a document had more, or none.
// Stateless; safe on any thread for nodes the calling thread owns.
#pragma once
#include <string_view>

namespace pugi {
class xml_node;
}  // namespace pugi

namespace vog {

class XMLNodeExtra {
 public:
  // The first node the query finds under the node, or an empty node. More
  // than one match logs a warning; none logs at Trace; a query that cannot
  // run logs an error.
  static pugi::xml_node childNodeNamed(const pugi::xml_node& node, std::string_view name);
  // The node's name without its namespace prefix ("s3:Key" -> "Key").
  static std::string_view localName(const pugi::xml_node& node);
};

}  // namespace vog
