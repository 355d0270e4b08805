// XMLPlistParser over property lists written by python3's plistlib and by hand.
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include <fstream>

#include "groundwork/plist/XMLPlistParser.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Turns each callback into one line of text, so a whole parse can be compared as a single ordered
// list. Events for values inside an array show the key in brackets, which keeps them distinct from
// values directly under a key. The text is formatted at once into owned strings, so nothing here
// depends on how long the string views stay valid.
class Recorder : public XMLPlistParserDelegate {
 public:
  std::vector<std::string> events;
  void add(std::string s) { events.push_back(std::move(s)); }
  void didStartDict(XMLPlistParser&, std::string_view k) override { add(fmt::format("startDict {}", k)); }
  // Array elements have no key of their own. The key passed is that of the enclosing array, and
  // nested arrays pass it further down, as the expected list in the first test shows.
  void didStartDictInArray(XMLPlistParser&, std::string_view k) override { add(fmt::format("startDictInArray {}", k)); }
  void didEndDict(XMLPlistParser&, std::string_view k) override { add(fmt::format("endDict {}", k)); }
  void didEndDictInArray(XMLPlistParser&, std::string_view k) override { add(fmt::format("endDictInArray {}", k)); }
  void didStartArray(XMLPlistParser&, std::string_view k) override { add(fmt::format("startArray {}", k)); }
  void didStartArrayInArray(XMLPlistParser&, std::string_view k) override { add(fmt::format("startArrayInArray {}", k)); }
  void didEndArray(XMLPlistParser&, std::string_view k) override { add(fmt::format("endArray {}", k)); }
  void didEndArrayInArray(XMLPlistParser&, std::string_view k) override { add(fmt::format("endArrayInArray {}", k)); }
  void foundString(XMLPlistParser&, std::string_view t, std::string_view k) override { add(fmt::format("string {}={}", k, t)); }
  void foundStringInArray(XMLPlistParser&, std::string_view t, std::string_view k) override { add(fmt::format("string [{}]={}", k, t)); }
  void foundInteger(XMLPlistParser&, std::int32_t v, std::string_view k) override { add(fmt::format("integer {}={}", k, v)); }
  void foundIntegerInArray(XMLPlistParser&, std::int32_t v, std::string_view k) override { add(fmt::format("integer [{}]={}", k, v)); }
  void foundReal(XMLPlistParser&, double v, std::string_view k) override { add(fmt::format("real {}={}", k, v)); }
  void foundRealInArray(XMLPlistParser&, double v, std::string_view k) override { add(fmt::format("real [{}]={}", k, v)); }
  void foundBoolean(XMLPlistParser&, bool v, std::string_view k) override { add(fmt::format("bool {}={}", k, v)); }
  void foundBooleanInArray(XMLPlistParser&, bool v, std::string_view k) override { add(fmt::format("bool [{}]={}", k, v)); }
  // Records domain, code and position but not the message, so tests do not depend on its wording.
  void parseErrorOccurred(XMLPlistParser&, const Error& e, std::int64_t line, std::int64_t col) override {
    add(fmt::format("error {} {} {}:{}", e.domain(), e.code(), line, col));
  }
  // Marks a parse that reached its end. After an error this line is absent, which the tests with
  // exact lists rely on.
  void parserDidEndPlist(XMLPlistParser&) override { add("end"); }
};

// The delegate has to be set before parse runs, as events are delivered during that call. The
// recorder is declared first so that it outlives the parser that points to it.
std::vector<std::string> parse(const std::string& path) {
  Recorder r;
  XMLPlistParser p(path);
  p.setDelegate(&r);
  p.parse();
  return r.events;
}

TEST(XMLPlistParserTest, ReportsValuesWithTheirKeysForAPlistlibFile) {
  test::ScratchDir dir;
  const std::string path = (dir / "p.plist").string();
  int status = 0;
  // The path goes in as a quoted argument and not as part of the Python source, so its characters
  // cannot disturb the script.
  test::runCommand(
      test::stdlibPython3() +
          " -c \"import plistlib,sys; plistlib.dump({'K': ['a', 'b&<c>'], 'n': 5000000000, "
          "'neg': -7, 'r': 2.5, 't': True, 'f': False, 'empty': '', "
          "'d': {'inner': 'x', 'list': [{'z': 1}, [2, 'y']]}}, open(sys.argv[1], 'wb'), sort_keys=False)\" " +
          test::shellQuoted(path),
      &status);
  ASSERT_EQ(status, 0);
  // The root dictionary causes no start or end event. Inside list, both the nested dictionary and
  // the nested array are reported under the key list, while z has its own key. The empty string is
  // still reported, with nothing after the equals sign.
  const std::vector<std::string> expected = {
      "startArray K", "string [K]=a", "string [K]=b&<c>", "endArray K",
      "integer n=2147483647",  // clamped to 32 bits
      "integer neg=-7", "real r=2.5", "bool t=true", "bool f=false", "string empty=",
      "startDict d", "string inner=x", "startArray list", "startDictInArray list", "integer z=1",
      "endDictInArray list", "startArrayInArray list", "integer [list]=2", "string [list]=y",
      "endArrayInArray list", "endArray list", "endDict d", "end",
  };
  EXPECT_EQ(parse(path), expected);
}

TEST(XMLPlistParserTest, EscapingBadRealsAndErrors) {
  test::ScratchDir dir;
  const std::string path = (dir / "h.plist").string();
  // The unnamed stream is destroyed at the end of the statement, which closes the file before it
  // is parsed.
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n"
                         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                         "<plist version=\"1.0\"><dict><key>s</key><string>a&amp;amp;b</string>"
                         "<key>r</key><real>nonsense</real><key></key><integer>-9999999999</integer></dict></plist>\n";
  // This parser removes only the XML layer of escaping, so a&amp;amp;b arrives as a&amp;b. A real
  // that cannot be read becomes 0 instead of an error, an empty key is passed on as it is, and
  // -9999999999 clamps to the lowest 32-bit value.
  EXPECT_EQ(parse(path), (std::vector<std::string>{"string s=a&amp;b", "real r=0", "integer =-2147483648", "end"}));

  const std::string bad = (dir / "bad.plist").string();
  std::ofstream(bad) << "<plist><dict>\n<key>a</key></plist>";
  auto events = parse(bad);
  // The root dictionary and a key without a value cause no events, so the error is the only line,
  // and no end follows it.
  ASSERT_EQ(events.size(), 1u);
  // The wrong closing tag is on the second line of the text, hence "2:". The column is left open.
  EXPECT_TRUE(events[0].starts_with("error XMLParserErrorDomain 7 2:")) << events[0];

  // A file that cannot be opened reports the system's errno, here 2 for a missing file, and
  // position 0:0 because nothing was read.
  auto missing = parse((dir / "none.plist").string());
  EXPECT_EQ(missing, (std::vector<std::string>{"error UnixErrorDomain 2 0:0"}));
}

// A delegate that throws, and containers nested past the limit, end the parse
// with one error; nothing unwinds through the C parser.
TEST(XMLPlistParserTest, DelegateExceptionsAndDeepNestingEndTheParse) {
  test::ScratchDir dir;
  const std::string path = (dir / "t.plist").string();
  std::ofstream(path) << "<plist><dict><key>a</key><string>x</string><key>b</key><string>y</string></dict></plist>";
  // Records the string before throwing, so the list shows which call raised the exception.
  class Thrower : public Recorder {
   public:
    void foundString(XMLPlistParser& p, std::string_view t, std::string_view k) override {
      Recorder::foundString(p, t, k);
      throw std::runtime_error("refused");
    }
  };
  Thrower r;
  XMLPlistParser p(path);
  p.setDelegate(&r);
  EXPECT_NO_THROW(p.parse());
  // One string and one error: the value of b is never delivered after the exception, and there is
  // no end event.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0], "string a=x");
  EXPECT_TRUE(r.events[1].starts_with("error PListErrorDomain -1 ")) << r.events[1];

  const std::string deep = (dir / "deep.plist").string();
  {
    // The inner block closes the stream, so the whole file is on disk before parse reads it.
    std::ofstream out(deep);
    out << "<plist><dict><key>k</key>";
    for (int i = 0; i < 100000; ++i) out << "<array>";
    for (int i = 0; i < 100000; ++i) out << "</array>";
    out << "</dict></plist>";
  }
  auto events = parse(deep);
  // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
  // recorded.
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().starts_with("error PListErrorDomain -1 ")) << events.back();
  // Each level that is opened adds at most one start event and the refusal adds one error, so a
  // longer list would mean that events went on past the limit.
  EXPECT_LE(events.size(), XMLPlistParser::kMaxDepth + 1);
}

}  // namespace
}  // namespace vog
