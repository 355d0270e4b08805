/*
 * Builds a pugixml document from a dictionary and appends its serialised text to the buffer.
 * write() makes the declaration and the plist root, then writeDict() and writeArray() add their
 * children through writePListNode(), which calls them again for nested containers. String values
 * pass through escapeStringValue() before they enter the tree, and the serialiser escapes them a
 * second time. The text is gathered in a string sink, so the buffer changes only once the document
 * is complete.
 */
#include "groundwork/plist/XMLPListWriter.h"

#include <stdexcept>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms and encoded surrogates are invalid).
std::size_t validUTF8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = at(i);
  std::size_t left = s.size() - i;
  // The length test comes first, so a sequence cut off by the end of the text gives 0 and nothing
  // past the end is read.
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // Narrower second-byte ranges do the exclusions: E0 and F0 drop overlong forms, ED drops
  // surrogates, and F4 stops at U+10FFFF.
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

struct StringSink : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string XMLPListWriter::escapeStringValue(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '\'': out += "&apos;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      default: break;
    }
    if (c < 0x20 && c != '\t' && c != '\n') {
      fmt::format_to(std::back_inserter(out), "&#{};", c);
      ++i;
      continue;
    }
    std::size_t n = validUTF8Length(s, i);
    if (n == 0) {
      // One byte is escaped at a time, so a cut-off E2 82 becomes "&#xDCE2;&#xDC82;". Only bytes
      // from 0x80 up can get here, which keeps the result in the range the reader turns back.
      fmt::format_to(std::back_inserter(out), "&#xDC{:02X};", c);
      ++i;
      continue;
    }
    // EF BF BE and EF BF BF are the UTF-8 forms of U+FFFE and U+FFFF.
    if (n == 3 && c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        static_cast<unsigned char>(s[i + 2]) >= 0xBE) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xBE ? "&#xFFFE;" : "&#xFFFF;";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

void XMLPListWriter::write(const DictNode& dict) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child("plist");
  root.append_attribute("version") = "1.0";
  writeDict(dict, root);

  StringSink sink;
  doc.save(sink, "\t", pugi::format_indent, pugi::encoding_utf8);
  buffer_.insert(buffer_.end(), sink.text.begin(), sink.text.end());
}

// The casts are unchecked: type() must agree with the node's real class.
void XMLPListWriter::writePListNode(const PListNode& node, pugi::xml_node& parent) {
  switch (node.type()) {
    case PLN_INTEGER: writeInteger(static_cast<const IntegerNode&>(node), parent); break;
    case PLN_STRING: writeString(static_cast<const StringNode&>(node), parent); break;
    case PLN_BOOLEAN: writeBoolean(static_cast<const BooleanNode&>(node), parent); break;
    case PLN_REAL: writeReal(static_cast<const RealNode&>(node), parent); break;
    case PLN_ARRAY: writeArray(static_cast<const ArrayNode&>(node), parent); break;
    case PLN_DICT: writeDict(static_cast<const DictNode&>(node), parent); break;
    default: throw std::logic_error(fmt::format("InvalidPListNodeTypeException: invalid type {}", node.type()));
  }
}

void XMLPListWriter::writeDict(const DictNode& node, pugi::xml_node& parent) {
  pugi::xml_node element = parent.append_child("dict");
  for (const std::string& key : node.orderedKeySet()) {
    const PListNode* value = node.nodeForKey(key);
    // Tested before the key is written, because writeString() adds nothing for an absent string
    // and the key would be left without a value.
    if (value->type() == PLN_STRING && !static_cast<const StringNode*>(value)->stringValue()) {
      LogTrace("skipping nil string dict entry '{}'", key);
      continue;
    }
    element.append_child("key").append_child(pugi::node_pcdata).set_value(key.c_str());
    writePListNode(*value, element);
  }
}

void XMLPListWriter::writeArray(const ArrayNode& node, pugi::xml_node& parent) {
  pugi::xml_node element = parent.append_child("array");
  for (const auto& child : node.list()) writePListNode(*child, element);
}

void XMLPListWriter::writeString(const StringNode& node, pugi::xml_node& parent) {
  // Reached for array elements only, since writeDict() filters its own; the array is read back one
  // element shorter.
  if (!node.stringValue()) {
    LogWarn("not writing nil string value to XML plist");
    return;
  }
  // Escaping also turns NUL into "&#0;", without which c_str() would cut the value short there.
  std::string escaped = escapeStringValue(*node.stringValue());
  parent.append_child("string").append_child(pugi::node_pcdata).set_value(escaped.c_str());
}

void XMLPListWriter::writeInteger(const IntegerNode& node, pugi::xml_node& parent) {
  // A 64-bit integer needs at most 20 characters with its sign, leaving room for the NUL.
  char buf[24];
  auto end = fmt::format_to(buf, "{}", node.longlongValue());
  *end = '\0';
  parent.append_child("integer").append_child(pugi::node_pcdata).set_value(buf);
}

void XMLPListWriter::writeReal(const RealNode& node, pugi::xml_node& parent) {
  // Six decimals are kept: 0.1234567 is stored as 0.123457, and 0.0000001 as 0.000000.
  std::string text = RealNode::formatFixed6(node.doubleValue());
  parent.append_child("real").append_child(pugi::node_pcdata).set_value(text.c_str());
}

void XMLPListWriter::writeBoolean(const BooleanNode& node, pugi::xml_node& parent) {
  // The element name is the value, so no text is added.
  parent.append_child(node.booleanValue() ? "true" : "false");
}

}  // namespace vog
