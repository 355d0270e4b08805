/*
 * Runs an XPath query relative to a node and reduces the result to one node, and strips prefixes
 * from node names.
 */
#include "groundwork/shared/XMLNodeExtra.h"

#include <string>

#include <pugixml.hpp>

#include "groundwork/shared/Log.h"

namespace vog {

// Cuts at the first colon only: "a:b:c" gives "b:c". The view points into the node's own name, so
// it must not outlive the document.
std::string_view XMLNodeExtra::localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

pugi::xml_node XMLNodeExtra::childNodeNamed(const pugi::xml_node& node, std::string_view name) {
  // select_nodes needs a terminated string, which a string_view does not promise.
  const std::string query(name);
  pugi::xpath_node_set nodes;
  try {
    // pugixml reports a malformed query only by throwing.
    nodes = node.select_nodes(query.c_str());
  } catch (const pugi::xpath_exception& e) {
    LogError("error reading nodesForXPath({}): {}", query, e.what());
    return {};
  }
  if (nodes.empty()) {
    LogTrace("child node {} not found for node {}", query, node.name());
    return {};
  }
  if (nodes.size() > 1) LogWarn("ignoring additional child nodes named {} of node {}", query, node.name());
  // first() goes by document order. A query that matches an attribute yields an empty node here,
  // since node() is set for elements only.
  return nodes.first().node();
}

}  // namespace vog
