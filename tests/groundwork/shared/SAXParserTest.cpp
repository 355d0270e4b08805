// SAXParser's events compared with python3's xml.parsers.expat on the same
// documents, plus the failure paths.
#include <gtest/gtest.h>

#include <stdexcept>

#include <fstream>

#include "groundwork/shared/SAXParser.h"
#include "support/PeerProcess.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Keeps each event on one line and tells a missing value, "-", from an empty one. The backslash is
// escaped as well, so a literal backslash followed by n differs from a line break.
std::string esc(std::optional<std::string_view> s) {
  if (!s) return "-";
  std::string out;
  for (char c : *s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Records events in the line form of tests/support/sax_events.py.
class Recorder : public SAXParserDelegate {
 public:
  std::vector<std::string> lines;
  // Text not yet written as a line. A parser may deliver one run of text in several pieces, so
  // they are joined here until another event arrives.
  std::string chars;
  std::vector<Error> errors;

  // Flushes first, so that text stays ahead of the event that ends it: for <a>x</a> the lines are
  // "S a", "C x", "E a".
  void ev(std::string line) {
    flush();
    lines.push_back(std::move(line));
  }
  void flush() {
    if (!chars.empty()) lines.push_back("C " + esc(chars));
    chars.clear();
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  void parserDidStartElement(std::string_view name) override { ev("S " + std::string(name)); }
  void parserDidEndElement(std::string_view name) override { ev("E " + std::string(name)); }
  void parserFoundCharacters(std::string_view text) override { chars += text; }
  void foundProcessingInstructionWithTarget(std::string_view t, std::string_view d) override {
    ev("P " + esc(t) + "|" + esc(d));
  }
  void parserFoundComment(std::string_view text) override { ev("M " + esc(text)); }
  void parserFoundExternalEntityWithContext(OptionalText c, OptionalText b, OptionalText s, OptionalText p) override {
    ev("X " + esc(c) + "|" + esc(b) + "|" + esc(s) + "|" + esc(p));
  }
  void parserFoundExternalEntityWithName(std::string_view n, OptionalText b, OptionalText s, OptionalText note) override {
    ev("U " + esc(n) + "|" + esc(b) + "|" + esc(s) + "|" + esc(note));
  }
  // Every error is kept in errors, but only XML errors get a line. A file that cannot be opened
  // therefore shows up in errors alone.
  void parserParseErrorOccurred(const Error& e) override {
    errors.push_back(e);
    if (e.domain() == kXMLParserErrorDomain) ev("ERR " + std::to_string(e.code()));
  }
  void parserDidFinish() override {
    // Text may still be pending here when a parse stops early, and it belongs before END.
    flush();
    lines.push_back("END");
  }
};

std::string scratchFileWith(const test::ScratchDir& dir, const std::string& name, const std::string& content) {
  auto path = (dir / name).string();
  test::writeFile(path, content);
  return path;
}

// Each document goes through SAXParser here, then all of them go through one Python run, and the
// two transcripts must be identical. A new kind of event needs the same line form in Recorder and
// in the script.
TEST(SAXParserTest, EventsMatchPythonExpat) {
  test::ScratchDir dir;
  std::string big = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- lead -->\n<Error><Code>NoSuchKey</Code>"
                    "<Message>The key &amp; &lt;its&gt; &#x41;&#66; caf\xc3\xa9 \xe2\x82\xac</Message>"
                    "<![CDATA[raw <cdata> & stuff]]><?proc some data?>\n<Empty/><Key a=\"1\">k</Key>";
  // Brings the document to roughly 70 kB, so it is unlikely to reach the parser in one piece. The
  // \r\n also exercises line ends, which XML requires to be reported as a single \n.
  for (int i = 0; i < 2000; ++i) big += "<Item n=\"" + std::to_string(i) + "\">value " + std::to_string(i) + "\tx\r\n</Item>";
  big += "</Error>\n";
  // Covers external, public, unparsed and internal entities. The external ones are to be reported,
  // not loaded.
  const std::string withEntities =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE d [\n"
      "<!ENTITY ext SYSTEM \"file:///etc/passwd\">\n"
      "<!ENTITY pub PUBLIC \"-//X//Y\" \"http://127.0.0.1:1/never\">\n"
      "<!NOTATION png SYSTEM \"image/png\">\n"
      "<!ENTITY pic SYSTEM \"pic.png\" NDATA png>\n"
      "<!ENTITY inner \"inner text\">\n]>\n<d>before &ext; &pub; &inner; after</d>\n";
  const std::string externalDTD =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist><string>x</string></plist>\n";
  // The last three are malformed: crossed tags, a missing end tag and no content at all. Their
  // error codes are compared with Python's too.
  const std::pair<const char*, std::string> docs[] = {
      {"big.xml", big},
      {"entities.xml", withEntities},
      {"dtd.xml", externalDTD},
      {"syntax.xml", "<a><b>text</a></b>"},
      {"truncated.xml", "<a><b>text</b>"},
      {"empty.xml", ""},
  };
  std::string ours;
  std::string command =
      test::stdlibPython3() + " " + test::shellQuoted((test::supportDir() / "sax_events.py").string());
  for (const auto& [name, content] : docs) {
    const std::string path = scratchFileWith(dir, name, content);
    command += " " + test::shellQuoted(path);
    Recorder r;
    SAXParser parser(path);
    parser.setDelegate(&r);
    parser.parse();
    EXPECT_EQ(r.text().find("root:"), std::string::npos) << name;  // nothing was loaded
    // The header carries the path, so a difference in the transcripts can be traced to its
    // document.
    ours += "=== " + path + "\n" + r.text();
  }
  int status = 0;
  const std::string expected = test::runCommand(command, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ours, expected);
}

TEST(SAXParserTest, FailuresEndWithOneErrorAndFinish) {
  test::ScratchDir dir;
  {
    Recorder r;
    SAXParser parser((dir / "missing.xml").string());
    parser.setDelegate(&r);
    parser.parse();
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].isErrorWithDomain(kUnixErrorDomain, ENOENT));
    // There is no ERR line, because the error is not in the XML domain, but the finish call still
    // comes.
    EXPECT_EQ(r.lines, std::vector<std::string>{"END"});
  }
  {
    Recorder r;
    SAXParser parser(scratchFileWith(dir, "bad.xml", "<a>\n<b></a>"));
    parser.setDelegate(&r);
    parser.parse();
    ASSERT_EQ(r.errors.size(), 1u);
    // Spelled out rather than taken from the constant, so that a change to the domain's text is
    // noticed.
    EXPECT_EQ(r.errors[0].domain(), "XMLParserErrorDomain");
    EXPECT_EQ(r.errors[0].description(), "mismatched tag");
    EXPECT_EQ(r.lines.back(), "END");
  }
  {  // A delegate that answers nothing is fine.
    SAXParser parser(scratchFileWith(dir, "ok.xml", "<a/>"));
    // The base class can be used as it is, so a delegate overrides only the events it needs.
    SAXParserDelegate quiet;
    parser.setDelegate(&quiet);
    parser.parse();
  }
}

// A delegate that throws stops the parse with one error and the finish call;
// the exception never unwinds through the C parser.
TEST(SAXParserTest, ExceptionFromADelegateBecomesTheParseError) {
  test::ScratchDir dir;
  class Thrower : public Recorder {
   public:
    void parserDidStartElement(std::string_view name) override {
      // Recorded before the throw, which is why "S b" appears in the expected lines.
      Recorder::parserDidStartElement(name);
      if (name == "b") throw std::runtime_error("no b here");
    }
  };
  Thrower r;
  SAXParser parser(scratchFileWith(dir, "t.xml", "<a><b/><c/></a>"));
  parser.setDelegate(&r);
  EXPECT_NO_THROW(parser.parse());
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].isErrorWithDomain(kXMLParserErrorDomain, -1));
  EXPECT_EQ(r.errors[0].description(), "error handling XML event: no b here");
  // Nothing follows "S b" except the error and the finish: neither the end of b nor the element c
  // is reported.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"S a", "S b", "ERR -1", "END"}));
}

}  // namespace
}  // namespace vog
