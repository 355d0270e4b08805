// Turns a DictNode into the text of an XML property list and appends it to a
// byte buffer. String values are escaped twice: first the five predefined
// entities become entity references (& -> &amp;), then the XML serialiser
// escapes that text again, so "&" is stored as "&amp;amp;" and "<" as
// "&amp;lt;". Files written by earlier versions depend on this form.
//
// The first escaping also covers what XML 1.0 cannot hold even as a
// character reference, so that any string comes back unchanged from
// XMLPListReader (Linux file names may contain these):
//   - C0 control characters other than tab and line feed (carriage return
//     included, which parsers would turn into a line feed) become decimal
//     character references "&#N;" (NUL becomes "&#0;");
//   - U+FFFE and U+FFFF become "&#xFFFE;" and "&#xFFFF;";
//   - a byte that is not part of a valid UTF-8 sequence becomes "&#xDCHH;",
//     HH being the byte in hexadecimal (the lone-surrogate escape).
// All of these are stored with their ampersand escaped ("&amp;#1;"), which
// is well-formed XML; the reader's second unescaping undoes them. Keys are
// escaped only by the serialiser, as stored files expect.
//
// A writer belongs to one call; any number may run on different threads.
#pragma once
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"

namespace pugi {
class xml_node;
}

namespace vog {

class ArrayNode;
class BooleanNode;
class DictNode;
class IntegerNode;
class PListNode;
class RealNode;
class StringNode;

class XMLPListWriter {
 public:
  // The buffer is kept by reference and must outlive the writer.
  explicit XMLPListWriter(Bytes& buffer) : buffer_(buffer) {}

  // Appends one complete document for the dictionary, in one append. A node
  // of an unknown type is a programming error: std::logic_error with
  // "InvalidPListNodeTypeException: invalid type <type number>".
  void write(const DictNode& dict);

  // The first (writer-side) escaping of a string value, described above.
  static std::string escapeStringValue(std::string_view s);

 private:
  void writePListNode(const PListNode& node, pugi::xml_node& parent);
  void writeDict(const DictNode& node, pugi::xml_node& parent);
  void writeArray(const ArrayNode& node, pugi::xml_node& parent);
  void writeString(const StringNode& node, pugi::xml_node& parent);
  void writeInteger(const IntegerNode& node, pugi::xml_node& parent);
  void writeReal(const RealNode& node, pugi::xml_node& parent);
  void writeBoolean(const BooleanNode& node, pugi::xml_node& parent);

  Bytes& buffer_;
};

}  // namespace vog
