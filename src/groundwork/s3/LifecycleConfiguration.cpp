/*
 * Parses S3 lifecycle XML into rules, keeping of each its ID, its prefix and its own XML text, so
 * that elements not interpreted here still survive in that text. Malformed XML or a missing root
 * element is an error, while a root of another name gives a configuration without rules. IDs are
 * also gathered across rules in a separate list, which the lookup by ID searches.
 */
#include "groundwork/s3/LifecycleConfiguration.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/XMLNodeExtra.h"

namespace vog {

namespace {

// The first direct child element of that name, or a null node. A null `node` has no children, so
// calls can be nested without a check in between.
pugi::xml_node childNamed(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && XMLNodeExtra::localName(child) == name) return child;
  return {};
}

// Appends, because pugixml may hand over one printed node in several pieces.
struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

}  // namespace

Result<LifecycleConfiguration> LifecycleConfiguration::createWithData(std::span<const std::uint8_t> data) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(data.data(), data.size(), pugi::parse_default);
  if (!parsed || !doc.document_element()) {
    Error error("XMLParserErrorDomain", parsed ? static_cast<std::int64_t>(pugi::status_no_document_element)
                                               : static_cast<std::int64_t>(parsed.status),
                parsed ? "no document element" : parsed.description());
    LogError("error parsing amazon response: {}", error.localizedDescription());
    return fail(std::move(error));
  }
  LifecycleConfiguration configuration;
  pugi::xml_node root = doc.document_element();
  if (XMLNodeExtra::localName(root) != "LifecycleConfiguration") return configuration;
  for (pugi::xml_node ruleNode = root.first_child(); ruleNode; ruleNode = ruleNode.next_sibling()) {
    if (ruleNode.type() != pugi::node_element || XMLNodeExtra::localName(ruleNode) != "Rule") continue;
    Rule rule;
    // A flag, not a test for an empty rule.id: an empty first ID still counts as the first.
    bool hasId = false;
    for (pugi::xml_node child = ruleNode.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      std::string_view name = XMLNodeExtra::localName(child);
      if (name == "ID") {
        // Every ID element counts, as a streaming reader would see it; the
        // rule keeps the first as its own.
        configuration.ruleIds_.emplace_back(child.child_value());
        if (!hasId) rule.id = child.child_value();
        hasId = true;
      } else if (name == "Prefix") {
        rule.prefix = child.child_value();
      } else if (name == "Filter") {
        rule.usesFilter = true;
        pugi::xml_node prefix = childNamed(child, "Prefix");
        // A filter with several conditions wraps them in And:
        // <Filter><And><Prefix>logs/</Prefix>...</And></Filter> gives "logs/". With neither form,
        // rule.prefix stays as it was and only usesFilter tells of the filter.
        if (!prefix) prefix = childNamed(childNamed(child, "And"), "Prefix");
        if (prefix) rule.prefix = prefix.child_value();
      }
    }
    // The rule as received, with a namespace attribute dropped: it is written
    // back inside a document of our own.
    ruleNode.remove_attribute("xmlns");
    StringWriter writer;
    ruleNode.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    rule.xml = std::move(writer.text);
    configuration.rules_.push_back(std::move(rule));
  }
  return configuration;
}

// Exact, case-sensitive match, which also finds a repeated ID that no Rule::id holds.
bool LifecycleConfiguration::containsRuleWithId(std::string_view ruleId) const {
  for (const auto& id : ruleIds_)
    if (id == ruleId) return true;
  return false;
}

}  // namespace vog
