/*
 * Writes DictNode trees as XML property lists, reads them back and compares the two, both through
 * memory and through files. String values pass through an extra layer of entity escaping before
 * the ordinary XML escaping, while keys get the ordinary layer alone, and many tests here depend
 * on that difference. The reader is also fed handmade documents to pin down its errors, its
 * nesting limit, its handling of DOCTYPE and its speed on repeated keys. xmllint and python3's
 * plistlib act as outside judges, run as commands on files in a scratch directory, so those tests
 * need both tools installed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/plist/XMLPListReader.h"
#include "groundwork/plist/XMLPListWriter.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using test::runCommand;
using test::ScratchDir;

std::string xmlText(const DictNode& d) { return stringFromBytes(d.XMLData()); }

// A failed read is recorded with EXPECT, since ASSERT macros cannot be used in a function that
// returns a value. The empty dictionary returned then lets the caller carry on without touching a
// missing result.
DictNode roundTrip(const DictNode& d) {
  auto back = DictNode::dictNodeWithXMLData(d.XMLData());
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().description());
  return back ? std::move(*back) : DictNode();
}

TEST(XMLPListTest, SpecialCharactersAreEscapedTwiceAndRoundTrip) {
  DictNode d;
  d.putString("a&b<c>d'e\"f", "s");
  d.putString("x", "k&ey");
  std::string text = xmlText(d);
  // In the value, & first becomes &amp; and the XML layer then escapes that ampersand again,
  // giving &amp;amp;. The key further down shows the single layer.
  EXPECT_NE(text.find("<string>a&amp;amp;b&amp;lt;c&amp;gt;d&amp;apos;e&amp;quot;f</string>"), std::string::npos)
      << text;
  EXPECT_NE(text.find("<key>k&amp;ey</key>"), std::string::npos) << text;
  EXPECT_EQ(text.find("<!DOCTYPE"), std::string::npos);
  EXPECT_EQ(roundTrip(d), d);
}

TEST(XMLPListTest, NumbersBooleansOrderAndNesting) {
  DictNode d;
  // Reals are written with six decimals, so this one comes back as 1.234568 and the dictionary as
  // a whole does not round-trip exactly.
  d.putDouble(1.23456789, "z");
  d.putLongLong(std::numeric_limits<std::int64_t>::min(), "a");
  // Large reals are written out in full digits, not with an exponent.
  d.putDouble(1e20, "m");
  d.putBoolean(true, "t");
  d.putBoolean(false, "f");
  auto arr = std::make_unique<ArrayNode>();
  arr->add(std::make_unique<IntegerNode>(7));
  // Empty containers and the empty string must keep their places in the array, since the checks
  // below find them by index.
  arr->add(std::make_unique<DictNode>());
  arr->add(std::make_unique<ArrayNode>());
  arr->add(std::make_unique<StringNode>(""));
  d.put(std::move(arr), "list");
  std::string text = xmlText(d);
  EXPECT_NE(text.find("<real>1.234568</real>"), std::string::npos) << text;
  EXPECT_NE(text.find("<real>100000000000000000000.000000</real>"), std::string::npos) << text;
  EXPECT_NE(text.find("<integer>-9223372036854775808</integer>"), std::string::npos) << text;
  EXPECT_EQ(text.find("<plist version=\"1.0\">"), text.find("<plist"));

  DictNode back = roundTrip(d);
  EXPECT_EQ(back.orderedKeySet(), (std::vector<std::string>{"z", "a", "m", "t", "f", "list"}));
  EXPECT_EQ(back.doubleValueForKey("z"), 1.234568);
  EXPECT_EQ(back.longlongValueForKey("a"), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(back.booleanValueForKey("t"));
  // A missing key would also read as false, so the node type is what proves that the false value
  // was stored.
  EXPECT_EQ(back.nodeTypeForKey("f"), PLN_BOOLEAN);
  const ArrayNode* list = back.arrayNodeForKey("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->stringNodeAtIndex(3)->stringValue(), "");
  EXPECT_EQ(list->dictNodeAtIndex(1)->size(), 0);

  EXPECT_EQ(roundTrip(DictNode()), DictNode());
}

TEST(XMLPListTest, NumbersIgnoreTheLocale) {
  // With a null name this only asks for the current locale.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The returned text may be overwritten by a later setlocale call, so it is copied before the
  // loop changes the locale.
  std::string saved = old ? old : "C";
  bool haveCommaLocale = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    // setlocale returns null and changes nothing when a locale is not installed, so the loop tries
    // names until one works.
    if (std::setlocale(LC_NUMERIC, name)) {
      haveCommaLocale = true;
      break;
    }
  }
  DictNode d;
  d.putDouble(2.5, "r");
  std::string text = xmlText(d);
  // Reading happens while the other locale is still set, so both the writer and the reader are
  // exercised under it.
  auto back = DictNode::dictNodeWithXMLData(text);
  // The locale belongs to the whole process. It is put back before the assertions, because a
  // failing VOG_ASSERT_OK would leave the test early and later tests would run with decimal
  // commas.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_NE(text.find("<real>2.500000</real>"), std::string::npos);
  VOG_ASSERT_OK(back);
  EXPECT_EQ(back->doubleValueForKey("r"), 2.5);
  // Without a comma-decimal locale on the machine this checks the C locale only.
  (void)haveCommaLocale;
}

// XML has no form for a nil string, so the writer drops the key or the array element. Dropping an
// element shifts the later ones: here "x" moves from index 1 to index 0, so a tree with nil
// strings does not round-trip to an equal one.
TEST(XMLPListTest, NilStringsAreLeftOut) {
  DictNode d;
  d.putString(std::nullopt, "gone");
  d.putString("here", "kept");
  auto arr = std::make_unique<ArrayNode>();
  arr->add(std::make_unique<StringNode>());
  arr->add(std::make_unique<StringNode>("x"));
  d.put(std::move(arr), "list");
  std::string text = xmlText(d);
  EXPECT_EQ(text.find("gone"), std::string::npos);
  DictNode back = roundTrip(d);
  EXPECT_FALSE(back.containsKey("gone"));
  EXPECT_EQ(back.arrayNodeForKey("list")->size(), 1u);
}

// Strings XML 1.0 cannot hold directly come back unchanged, and the file
// stays well-formed for independent parsers.
TEST(XMLPListTest, ControlCharactersAndStrayBytesRoundTrip) {
  // The NUL case passes its length, 8, because a plain literal would stop at the NUL. The cases
  // with literal references check that text which looks like the writer's own escapes is not
  // decoded into the characters it names.
  const std::string values[] = {
      std::string("tab\there\nnewline"),
      std::string("cr\rcrlf\r\n"),
      std::string("nul\0byte", 8),
      std::string("\x01\x02\x1f\x7f"),
      std::string("bad utf8 \xff\xfe \xc3 \xed\xa0\x80 end"),
      std::string("noncharacters \xef\xbf\xbe \xef\xbf\xbf"),
      std::string("literal &#1; and &#xDC80; and &amp; text"),
      std::string("emoji \xf0\x9f\x98\x80 and \xc3\xa9"),
      std::string("   "),
      std::string("\n"),
  };
  DictNode d;
  int i = 0;
  // Each value gets a key from its position, k0 to k9, and the second loop uses the same numbering
  // to find it again.
  for (const auto& v : values) d.putString(v, "k" + std::to_string(i++));
  DictNode back = roundTrip(d);
  i = 0;
  for (const auto& v : values) {
    EXPECT_EQ(back.stringValueForKey("k" + std::to_string(i)), v) << i;
    ++i;
  }

  ScratchDir dir;
  test::writeFile(dir / "c.plist", xmlText(d));
  int status = -1;
  // With --noout xmllint prints nothing but complaints, and 2>&1 brings them into the failure
  // message.
  std::string out = runCommand("xmllint --noout " + test::shellQuoted((dir / "c.plist").string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST(XMLPListTest, SecondUnescapingOfForeignText) {
  // Only complete, valid references are replaced: &#65; becomes A and &#x42; becomes B. A missing
  // semicolon, an unknown name or bad hex digits leave the text as it was, and so does 1114112,
  // which is one past the last Unicode code point, 1114111.
  EXPECT_EQ(XMLPListReader::unescapeStringValue("a &amp b & c &unknown; &#65;&#x42;&#xZZ; &#1114112;"),
            "a &amp b & c &unknown; AB&#xZZ; &#1114112;");
  // Hex e9 and decimal 233 are the same character, and each becomes its two UTF-8 bytes.
  EXPECT_EQ(XMLPListReader::unescapeStringValue("&#xe9;&#233;"), "\xc3\xa9\xc3\xa9");
  // Going the other way, valid UTF-8 passes through as it is, and only the ampersand and the
  // control character are turned into references.
  EXPECT_EQ(XMLPListWriter::escapeStringValue("\xc3\xa9&\x01"), "\xc3\xa9&amp;&#1;");
}

TEST(XMLPListTest, ReaderSemantics) {
  // Wraps a body in a valid declaration and plist element, so each use shows only the part under
  // test.
  auto read = [](std::string_view body) {
    return DictNode::dictNodeWithXMLData("<?xml version=\"1.0\"?><plist version=\"1.0\">" + std::string(body) +
                                         "</plist>");
  };
  // The key stays current after its first value, so a second value replaces the first instead of
  // failing for want of a key.
  auto twoValues = read("<dict><key>k</key><integer>1</integer><string>two</string></dict>");
  VOG_ASSERT_OK(twoValues);
  EXPECT_EQ(twoValues->size(), 1);
  EXPECT_EQ(twoValues->stringValueForKey("k"), "two");

  // A key followed directly by another key is forgotten without an error, and the value goes to
  // the later one.
  auto twoKeys = read("<dict><key>dropped</key><key>k</key><true/></dict>");
  VOG_ASSERT_OK(twoKeys);
  EXPECT_EQ(twoKeys->orderedKeySet(), std::vector<std::string>{"k"});

  // Whitespace and CDATA among the nodes carry no meaning; CDATA in a string
  // is text.
  auto cdata = read("\n <dict>\n\t<key>k</key>\n\t<string>a<![CDATA[<b>]]></string> <![CDATA[ ]]></dict>\n");
  VOG_ASSERT_OK(cdata);
  EXPECT_EQ(cdata->stringValueForKey("k"), "a<b>");

  // An empty description marks the cases whose message comes from the XML parsing step. For those
  // only the common prefix is checked, as the rest of the text depends on the parser.
  struct Case {
    std::string doc;
    const char* domain;
    std::int64_t code;  // 0: any code
    std::string description;
  } cases[] = {
      {"<plist><dict/><dict/></plist>", "PListErrorDomain", -1, "empty root array in PList"},
      {"<plist></plist>", "PListErrorDomain", -1, "empty root array in PList"},
      {"<plist><array/></plist>", "PListErrorDomain", -1, "expected root array in PList"},
      {"<list><dict/></list>", "PListErrorDomain", -1, "expected root element 'plist'"},
      {"<plist><dict><!-- c --></dict></plist>", "PListErrorDomain", -1, "invalid node type"},
      {"<plist><dict><?pi x?></dict></plist>", "PListErrorDomain", -1, "invalid node type"},
      {"<plist><dict><key>d</key><date>2020-01-01T00:00:00Z</date></dict></plist>", "PListErrorDomain", -1,
       "invalid node type"},
      {"<plist><dict><key>d</key><data>AAAA</data></dict></plist>", "PListErrorDomain", -1, "invalid node type"},
      {"<plist><dict><integer>1</integer></dict></plist>", "PListErrorDomain", -1,
       "must have key before adding value"},
      {"<plist><dict><key>i</key><integer>x1</integer></dict></plist>", "PListErrorDomain", -1,
       "string does not contain a long long: x1"},
      {"<plist><dict><key>r</key><real>abc</real></dict></plist>", "PListErrorDomain", -1,
       "string does not contain a double: abc"},
      {"<plist><dict></plist>", "XMLPlistReaderErrorDomain", 0, ""},
      {"", "XMLPlistReaderErrorDomain", 0, ""},
      {"<plist><dict/></plist><plist><dict/></plist>", "XMLPlistReaderErrorDomain", -1, ""},
  };
  // The domain tells the two kinds of failure apart: XMLPlistReaderErrorDomain for text that is
  // not one well-formed document, and PListErrorDomain for well-formed XML that is not an
  // acceptable property list.
  for (const auto& c : cases) {
    auto r = DictNode::dictNodeWithXMLData(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().domain(), c.domain) << c.doc;
    if (c.code) {
      EXPECT_EQ(r.error().code(), c.code) << c.doc;
    }
    if (!c.description.empty()) {
      EXPECT_EQ(r.error().description(), c.description) << c.doc;
    } else {
      EXPECT_TRUE(r.error().description().starts_with("error parsing XML plist: ")) << r.error().description();
    }
  }
}

TEST(XMLPListTest, NoEntityExpansionAndBoundedDepth) {
  // An internal subset could declare entities (the "billion laughs"); it is
  // refused outright. A plain public DOCTYPE is accepted and never loaded.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
      "<plist><dict><key>k</key><string>&b;</string></dict></plist>";
  // The subset in square brackets is enough for refusal, before the size of any expansion matters.
  auto r = DictNode::dictNodeWithXMLData(laughs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().domain(), "XMLPlistReaderErrorDomain");

  std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"file:///etc/passwd\">"
      "<plist><dict><key>k</key><string>&ext;</string></dict></plist>";
  // A DOCTYPE that only names an outside file is accepted. As no declaration is read from it,
  // &ext; stays unknown and ends up as literal text.
  auto e = DictNode::dictNodeWithXMLData(external);
  VOG_ASSERT_OK(e);
  EXPECT_EQ(e->stringValueForKey("k"), "&ext;");  // never expanded

  std::string deep = "<plist><dict><key>k</key>";
  // The markup is balanced and well-formed, so the depth limit is the only reason to refuse it,
  // which is why the error is in PListErrorDomain and not in the parser's domain.
  for (int i = 0; i < 2000; ++i) deep += "<array>";
  for (int i = 0; i < 2000; ++i) deep += "</array>";
  deep += "</dict></plist>";
  auto d = DictNode::dictNodeWithXMLData(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().isErrorWithDomain("PListErrorDomain", -1));
}

// Elements nested inside a text value (a key, string, integer or real) are
// walked without recursion and refused past the same depth limit; shallow
// nesting still gives the text below, in document order.
TEST(XMLPListTest, TextValuesNestedDeeplyFailWithoutExhaustingTheStack) {
  for (const char* element : {"key", "string", "integer", "real"}) {
    std::string doc = "<plist><dict><";
    doc += element;
    doc += ">";
    for (int i = 0; i < 100000; ++i) doc += "<b>";
    for (int i = 0; i < 100000; ++i) doc += "</b>";
    doc += std::string("</") + element + ">";
    // A key needs a value after it. Supplying one leaves the nesting as the only fault in the
    // document.
    if (std::string_view(element) == "key") doc += "<true/>";
    doc += "</dict></plist>";
    auto d = DictNode::dictNodeWithXMLData(doc);
    ASSERT_FALSE(d.has_value()) << element;
    EXPECT_EQ(d.error().description(), "property list nested too deeply") << element;
  }
  // The key joins k, e, y and ! into "key!", and the string joins a, b, c and d. The empty
  // elements i and c add nothing.
  auto shallow = DictNode::dictNodeWithXMLData(
      "<plist><dict><key>k<i/>e<b>y<c>!</c></b></key><string>a<b>b<c/>c</b>d</string></dict></plist>");
  ASSERT_TRUE(shallow.has_value()) << shallow.error().description();
  EXPECT_EQ(shallow->stringValueForKey("key!"), "abcd");
}

// A repeated key keeps its last value and its last place, as repeated puts
// do, and many repeats read in linear time.
TEST(XMLPListTest, RepeatedKeysReadInLinearTime) {
  auto small = DictNode::dictNodeWithXMLData(
      "<plist><dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
      "<key>a</key><integer>3</integer><key>c</key><integer>4</integer></dict></plist>");
  VOG_ASSERT_OK(small);
  // The second a moves behind b, and c arrives after that, which gives b, a, c.
  EXPECT_EQ(small->orderedKeySet(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(small->longlongValueForKey("a"), 3);

  // 50,000 distinct keys, then each again in the same order: every repeat
  // would search the whole key list if reading were quadratic.
  constexpr int kKeys = 50000;
  std::string doc = "<plist><dict>";
  // The value is the round number, so reading 1 for a key below proves that the second round
  // replaced the first.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kKeys; ++i) doc += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(round) + "</integer>";
  }
  doc += "</dict></plist>";
  // The clock starts after the document has been built, so only reading is timed. steady_clock is
  // not affected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto big = DictNode::dictNodeWithXMLData(doc);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  VOG_ASSERT_OK(big);
  EXPECT_EQ(big->size(), kKeys);
  // The second round moves each key to the end in turn, k0 first, so the final order equals the
  // original one.
  EXPECT_EQ(big->orderedKeySet().front(), "k0");
  EXPECT_EQ(big->longlongValueForKey("k49999"), 1);
  // Linear reading takes about 2 s here in the sanitized build; quadratic
  // reading did not finish in 300 s. The bound leaves room for a loaded machine.
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

TEST(XMLPListTest, WriterAppendsOneDocumentPerCall) {
  Bytes buf = bytesFromString("prefix");
  XMLPListWriter w(buf);
  DictNode d;
  d.putInt(1, "a");
  w.write(d);
  std::size_t first = buf.size();
  w.write(d);
  // With L bytes per document, first is 6 + L and the final size is 6 + 2L, which equals 2 * first
  // - 6. The six bytes of "prefix" must be counted once only, since the writer appends and does
  // not clear the buffer.
  EXPECT_EQ(buf.size(), 2 * first - 6);
  EXPECT_EQ(stringFromBytes(buf).substr(0, 6), "prefix");
}

TEST(XMLPListTest, FilesSaveAndLoad) {
  ScratchDir dir;
  std::string path = (dir / "settings.plist").string();
  DictNode d;
  d.putString("v", "k");
  VOG_ASSERT_OK(d.writeXMLToFile(path, getuid(), getgid()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so the file must
  // be readable and writable by its owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = DictNode::dictNodeWithContentsOfXMLFile(path);
  VOG_ASSERT_OK(back);
  EXPECT_EQ(*back, d);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Failures to open the file keep the system's errno as their code, so callers can tell a missing
  // file from a damaged one.
  auto missing = DictNode::dictNodeWithContentsOfXMLFile((dir / "none.plist").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isErrorWithDomain("UnixErrorDomain", ENOENT));

  test::writeFile(dir / "bad.plist", "<plist><dict>");
  // A parse failure is wrapped when it comes from a file: the outer error has its own domain, and
  // its message puts the path in front of the parser's text.
  auto bad = DictNode::dictNodeWithContentsOfXMLFile((dir / "bad.plist").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().isErrorWithDomain("DictNodeErrorDomain", -1));
  EXPECT_TRUE(bad.error().description().starts_with("error parsing " + (dir / "bad.plist").string() +
                                                     ": error parsing XML plist: "))
      << bad.error().description();

  // Saving does not create missing parent folders, and the system error is returned.
  auto noFolder = d.writeXMLToFile((dir / "no" / "x.plist").string(), getuid(), getgid());
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_EQ(noFolder.error().domain(), "UnixErrorDomain");
}

// python3's plistlib is an independent reader and writer of the same format.
TEST(XMLPListTest, PythonPlistlibReadsOursAndWritesWhatWeRead) {
  ScratchDir dir;
  DictNode d;
  d.putString("a&b<c> \xc3\xa9", "text");
  d.putString("ctl\x01", "ctl");
  d.putLongLong(-42, "int");
  d.putDouble(0.5, "real");
  d.putBoolean(true, "yes");
  auto arr = std::make_unique<ArrayNode>();
  arr->add(std::make_unique<IntegerNode>(1));
  arr->add(std::make_unique<StringNode>("two"));
  d.put(std::move(arr), "list");
  auto inner = std::make_unique<DictNode>();
  inner->putBoolean(false, "no");
  d.put(std::move(inner), "inner");
  test::writeFile(dir / "ours.plist", xmlText(d));

  // The script first checks our file as a standard reader sees it, with values still escaped once,
  // and then writes its own list for us to read. dict_type=dict and sort_keys=False keep the key
  // order on both sides.
  test::writeFile(dir / "check.py", R"PY(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f, dict_type=dict)
assert list(d.keys()) == ['text', 'ctl', 'int', 'real', 'yes', 'list', 'inner'], list(d.keys())
assert d['text'] == 'a&amp;b&lt;c&gt; \u00e9', repr(d['text'])
assert d['ctl'] == 'ctl&#1;', repr(d['ctl'])
assert d['int'] == -42 and d['real'] == 0.5 and d['yes'] is True
assert d['list'] == [1, 'two'] and d['inner'] == {'no': False}
out = {'name': 'plain \u00e9', 'n': 9007199254740993, 'neg': -3, 'r': 0.1, 'b': False,
       'arr': [True, 'x', 2.5], 'sub': {'k': 'v'}, 'amp': 'a & b'}
with open(sys.argv[2], 'wb') as f:
    plistlib.dump(out, f, sort_keys=False)
print('ok')
)PY");
  int status = -1;
  std::string out = runCommand("/usr/bin/python3 " + test::shellQuoted((dir / "check.py").string()) + " " +
                                   test::shellQuoted((dir / "ours.plist").string()) + " " +
                                   test::shellQuoted((dir / "theirs.plist").string()) + " 2>&1",
                               &status);
  // The script writes its output file only after its checks on ours pass, so the test stops here
  // if it failed.
  ASSERT_EQ(status, 0) << out;

  std::string theirs = test::readText(dir / "theirs.plist");
  // Confirms that the file really has a public DOCTYPE, so that reading it below also proves such
  // a declaration is accepted.
  ASSERT_NE(theirs.find("<!DOCTYPE plist PUBLIC"), std::string::npos);
  auto back = DictNode::dictNodeWithXMLData(theirs);
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(back->orderedKeySet(),
            (std::vector<std::string>{"name", "n", "neg", "r", "b", "arr", "sub", "amp"}));
  EXPECT_EQ(back->stringValueForKey("name"), "plain \xc3\xa9");
  // This is 2^53 + 1, which a double cannot hold, so it would come back changed if integers were
  // parsed as reals.
  EXPECT_EQ(back->longlongValueForKey("n"), 9007199254740993);
  EXPECT_EQ(back->longlongValueForKey("neg"), -3);
  EXPECT_EQ(back->doubleValueForKey("r"), 0.1);
  EXPECT_EQ(back->nodeTypeForKey("b"), PLN_BOOLEAN);
  EXPECT_FALSE(back->booleanValueForKey("b"));
  EXPECT_EQ(back->arrayNodeForKey("arr")->size(), 3u);
  EXPECT_EQ(back->dictNodeForKey("sub")->stringValueForKey("k"), "v");
  // The file holds a &amp; b, which XML parsing turns into a & b. The second unescaping finds no
  // complete reference there and leaves it alone.
  EXPECT_EQ(back->stringValueForKey("amp"), "a & b");

  std::string lint =
      runCommand("xmllint --noout " + test::shellQuoted((dir / "ours.plist").string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << lint;
}

// The stored form is fixed: string values carry one level of entity escaping
// inside an otherwise standard property list (keys carry none), because the
// main application and every earlier version read and write it that way. A
// standard reader therefore sees each value escaped exactly once, and a value
// that a standard writer stores escaped once reads back exactly.
TEST(XMLPListTest, StandardReaderSeesValuesEscapedOnceAndKeysExact) {
  struct Case {
    std::string text;
    bool asKey;  // raw control characters and CR cannot stand in a key
  } cases[] = {
      {"&", true},
      {"<", true},
      {">", true},
      {"&lt;", true},
      {"&amp;", true},
      {"&#38; &unknown; & ;", true},
      {"\"double\" 'single'", true},
      {"]]>", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"/home/ann/Tom & Jerry/<draft>", true},
      {"tab\tnewline\n", true},
      {"cr\r crlf\r\n", false},
      {"ctl\x01\x1f", false},
  };
  ScratchDir dir;
  DictNode d;
  auto values = std::make_unique<ArrayNode>();
  // Maps each usable text to its index in the table, so both the spelling of a key and the value
  // it belongs to can be checked.
  auto keys = std::make_unique<DictNode>();
  std::string hexTable;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    values->add(std::make_unique<StringNode>(cases[i].text));
    if (cases[i].asKey) keys->putLongLong(static_cast<std::int64_t>(i), cases[i].text);
    // Hex carries newlines, quotes and control bytes to the script with no quoting rules; "&"
    // becomes the line "26 key". The unsigned type matters: byte c3 as a signed char would be
    // negative and not print as two plain hex digits.
    for (unsigned char c : cases[i].text) hexTable += fmt::format("{:02x}", c);
    hexTable += cases[i].asKey ? " key\n" : " value\n";
  }
  // Placing the dictionary inside an array checks keys below the root too. After the move, keys no
  // longer owns anything.
  auto nested = std::make_unique<ArrayNode>();
  nested->add(std::move(keys));
  d.put(std::move(values), "values");
  d.put(std::move(nested), "nested");
  test::writeFile(dir / "ours.plist", xmlText(d));
  test::writeFile(dir / "table.txt", hexTable);

  // esc repeats the writer's escaping rule in Python: five named entities, plus numeric references
  // for control characters other than tab and newline, so CR becomes &#13;. The script compares
  // our values with esc of each text and our keys with the texts themselves. It then writes the
  // same structure back, along with a list of unescaped texts, and must stay in step with the C++
  // writer.
  test::writeFile(dir / "check.py", R"PY(
import plistlib, sys
table, usable = [], []
for line in open(sys.argv[1]):
    h, kind = line.split()
    table.append(bytes.fromhex(h).decode('utf-8'))
    usable.append(kind == 'key')
def esc(s):
    named = {'&': '&amp;', '<': '&lt;', '>': '&gt;', "'": '&apos;', '"': '&quot;'}
    return ''.join(named.get(c) or (f'&#{ord(c)};' if ord(c) < 0x20 and c not in '\t\n' else c) for c in s)
with open(sys.argv[2], 'rb') as f:
    d = plistlib.load(f, dict_type=dict)
assert d['values'] == [esc(s) for s in table], d['values']
keys = d['nested'][0]
assert list(keys) == [s for s, u in zip(table, usable) if u], list(keys)
assert all(table[i] == k for k, i in keys.items()), keys
plain = [s for s in table if '&' not in s and all(ord(c) >= 0x20 or c in '\t\n' for c in s)]
out = {'values': [esc(s) for s in table], 'nested': [{s: i for i, s in enumerate(table) if usable[i]}],
       'plain': plain}
with open(sys.argv[3], 'wb') as f:
    plistlib.dump(out, f, sort_keys=False)
print(len(plain))
)PY");
  int status = -1;
  std::string out = runCommand("/usr/bin/python3 " + test::shellQuoted((dir / "check.py").string()) + " " +
                                   test::shellQuoted((dir / "table.txt").string()) + " " +
                                   test::shellQuoted((dir / "ours.plist").string()) + " " +
                                   test::shellQuoted((dir / "theirs.plist").string()) + " 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << out;

  // The script escaped each value once and plistlib escaped it again for XML, so this file has our
  // stored form though another writer made it.
  auto back = DictNode::dictNodeWithXMLData(test::readText(dir / "theirs.plist"));
  ASSERT_TRUE(back.has_value()) << back.error().description();
  const ArrayNode* backValues = back->arrayNodeForKey("values");
  ASSERT_NE(backValues, nullptr);
  ASSERT_EQ(backValues->size(), std::size(cases));
  std::vector<std::string> expectedKeys;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(backValues->stringNodeAtIndex(static_cast<std::int32_t>(i))->stringValue(), cases[i].text) << i;
    if (cases[i].asKey) expectedKeys.push_back(cases[i].text);
  }
  const DictNode* backKeys = back->arrayNodeForKey("nested")->dictNodeAtIndex(0);
  ASSERT_NE(backKeys, nullptr);
  EXPECT_EQ(backKeys->orderedKeySet(), expectedKeys);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The stored number is the case's index, so a match shows that each key kept its own value and
    // not just its place in the order.
    if (cases[i].asKey) {
      EXPECT_EQ(backKeys->longlongValueForKey(cases[i].text), static_cast<std::int64_t>(i)) << i;
    }
  }

  // A standard writer's own values read back exactly as long as they hold no
  // ampersand: the second unescaping only ever acts on ampersands.
  const ArrayNode* plain = back->arrayNodeForKey("plain");
  // The loop below dereferences this list, so a missing one must end the test here.
  ASSERT_NE(plain, nullptr);
  std::vector<std::string> plainBack;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(plain->size()); ++i)
    plainBack.push_back(*plain->stringNodeAtIndex(i)->stringValue());
  // Of the 13 cases, five contain an ampersand and two contain CR or other control characters,
  // which leaves these six in table order.
  EXPECT_EQ(plainBack, (std::vector<std::string>{"<", ">", "\"double\" 'single'", "]]>",
                                                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "tab\tnewline\n"}));
}

}  // namespace
}  // namespace vog
