/*
 * Reads an XML property list in two stages: pugixml parses the whole text into a tree, then a
 * recursive walk turns elements into nodes. read() checks the document type and the root, then
 * takes out the one dictionary the root must hold. makeNode() picks the node type by element name
 * and uses readArray() or readDict() for containers, which call it again for their children; the
 * depth passed along bounds that recursion. The first failure ends the walk.
 */
#include "groundwork/plist/XMLPListReader.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Deeper nesting than this is refused rather than read recursively: these
// files come back from destinations.
constexpr int kMaxDepth = 256;

std::unexpected<Error> plistError(std::string_view description) { return fail(kPListErrorDomain, -1, description); }

// The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
// The caller must have ruled out surrogates and values above 0x10FFFF.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of an element as a document tree gives it: all character data
// below it, in document order. Walked without recursion, and refused past the
// nesting limit: the element's contents come from outside.
Result<std::string> elementText(const pugi::xml_node& element, int depth) {
  std::string out;
  pugi::xml_node node = element.first_child();
  while (node) {
    // Comments match neither branch, so the text on both sides of one is joined.
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      out += node.value();
    } else if (node.type() == pugi::node_element && node.first_child()) {
      // Only elements with children are entered, and each descent counts towards the limit. Text
      // a, an element holding c, then text d gives "acd".
      if (++depth > kMaxDepth) return plistError("property list nested too deeply");
      node = node.first_child();
      continue;
    }
    // Next in document order, climbing back up no further than the element.
    while (!node.next_sibling()) {
      node = node.parent();
      // Tested before the depth is lowered, since the element's own children were entered without
      // raising it.
      if (node == element) return out;
      --depth;
    }
    node = node.next_sibling();
  }
  return out;
}

// White space between elements arrives as text nodes, so the container readers skip these, blank
// or not.
bool isTextNode(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

}  // namespace

// Works in one pass and does not rescan its output, so "&amp;lt;" becomes "&lt;" and goes no
// further.
std::string XMLPListReader::unescapeStringValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '&') {
      std::size_t next = s.find('&', i);
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos || semi > 10) {
      out += c;
      ++i;
      continue;
    }
    std::string_view name = rest.substr(0, semi);
    bool done = true;
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.size() >= 2 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The digits must be consumed whole: "&#12z;" stays literal, as does a number that overflows
      // 32 bits.
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        done = false;
      } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
        out += static_cast<char>(cp - 0xDC00);  // a stray byte kept by the writer
      } else if (cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        appendUTF8(out, cp);
      } else {
        done = false;
      }
    } else {
      done = false;
    }
    if (done) {
      i += 1 + semi + 1;
    } else {
      // Only the ampersand is copied and the scan resumes right after it, so a later reference is
      // still found: "&x&amp;" gives "&x&".
      out += c;
      ++i;
    }
  }
  return out;
}

Result<DictNode> XMLPListReader::read() {
  pugi::xml_document doc;
  // White-space text is kept so that a string of blanks survives. The document type must be in the
  // tree for the check below. Comments are kept as nodes, so makeNode() refuses one placed
  // directly in a dict or array.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                           pugi::parse_doctype;
  pugi::xml_parse_result parsed = doc.load_buffer(data_.data(), data_.size(), options, pugi::encoding_auto);
  if (!parsed) {
    return fail(kXMLPlistReaderErrorDomain, static_cast<std::int64_t>(parsed.status),
                fmt::format("error parsing XML plist: {} at offset {}", parsed.description(), parsed.offset));
  }
  pugi::xml_node root;
  for (pugi::xml_node child = doc.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_doctype) {
      // A document type with an internal subset could declare entities; a
      // plain reference to an external DTD is fine (it is never loaded).
      std::string_view value = child.value();
      if (value.find('[') != std::string_view::npos || value.find("<!") != std::string_view::npos) {
        return fail(kXMLPlistReaderErrorDomain, -1,
                    "error parsing XML plist: a document type declaration with an internal subset is not accepted");
      }
    } else if (child.type() == pugi::node_element) {
      // pugixml itself accepts several top-level elements, so the count is enforced here.
      if (root) {
        return fail(kXMLPlistReaderErrorDomain, -1, "error parsing XML plist: more than one root element");
      }
      root = child;
    }
  }
  if (!root || std::strcmp(root.name(), "plist") != 0) return plistError("expected root element 'plist'");

  // The root is level 0 and its dictionary level 1. Reading the root as an array lets one size
  // check reject both no value and several.
  VOG_TRY(nodes, readArray(root, 0));
  if (nodes.size() != 1) return plistError("empty root array in PList");
  if (nodes.list().front()->type() != PLN_DICT) return plistError("expected root array in PList");
  return std::move(static_cast<DictNode&>(*nodes.list().front()));
}

Result<ArrayNode> XMLPListReader::readArray(const pugi::xml_node& element, int depth) {
  ArrayNode array;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (isTextNode(child)) continue;
    VOG_TRY(node, makeNode(child, depth + 1));
    array.add(std::move(node));
  }
  return array;
}

Result<DictNode> XMLPListReader::readDict(const pugi::xml_node& element, int depth) {
  DictNode::Entries entries;
  std::optional<std::string> key;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (isTextNode(child)) continue;
    if (child.type() == pugi::node_element && std::strcmp(child.name(), "key") == 0) {
      // Key text does not go through unescapeStringValue(), matching the writer, which gives keys
      // only the serialiser's escaping. A key directly followed by another key is replaced and
      // leaves no entry.
      VOG_TRY(text, elementText(child, depth + 1));
      key = std::move(text);
      continue;
    }
    VOG_TRY(node, makeNode(child, depth + 1));
    if (!key) return plistError("must have key before adding value");
    entries.emplace_back(*key, std::move(node));
  }
  return DictNode::dictNodeWithEntries(std::move(entries));
}

Result<std::unique_ptr<PListNode>> XMLPListReader::makeNode(const pugi::xml_node& element, int depth) {
  if (element.type() != pugi::node_element) return plistError("invalid node type");
  std::string_view name = element.name();
  if (name == "array" || name == "dict") {
    // Checked before recursing, so the call stack stays bounded: level 256 is read and level 257
    // refused.
    if (depth > kMaxDepth) return plistError("property list nested too deeply");
    if (name == "array") {
      VOG_TRY(array, readArray(element, depth));
      return std::make_unique<ArrayNode>(std::move(array));
    }
    VOG_TRY(dict, readDict(element, depth));
    return std::make_unique<DictNode>(std::move(dict));
  }
  if (name == "true") return std::make_unique<BooleanNode>(true);
  if (name == "false") return std::make_unique<BooleanNode>(false);
  if (name != "integer" && name != "real" && name != "string") return plistError("invalid node type");
  VOG_TRY(text, elementText(element, depth));
  if (name == "integer") {
    VOG_TRY(n, IntegerNode::createWithString(text));
    return std::make_unique<IntegerNode>(n);
  }
  if (name == "real") {
    VOG_TRY(n, RealNode::createWithString(text));
    return std::make_unique<RealNode>(n);
  }
  // pugixml has already undone one layer of escaping: "&amp;amp;" in the file is "&amp;" here and
  // "&" in the node. An empty element gives an empty string, not an absent one.
  return std::make_unique<StringNode>(unescapeStringValue(text));
}

}  // namespace vog
