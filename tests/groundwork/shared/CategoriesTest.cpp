// The small helpers: object-path SHA-1s, JSON, nil-tolerant equality, socket
// addresses and XML child lookup.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "groundwork/shared/JSON.h"
#include "groundwork/shared/KeyValuePair.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ObjectExtra.h"
#include "groundwork/shared/ObjectPathSHA1.h"
#include "groundwork/shared/SocketAddress.h"
#include "groundwork/shared/XMLNodeExtra.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// The sink is a free function with no state of its own, so the captured lines live at namespace
// scope, where LogCapture can clear and search them.
std::vector<std::string> gLines;
std::mutex gLinesLock;
void capture(const std::string& line) {
  std::lock_guard lock(gLinesLock);
  gLines.push_back(line);
}

// Captures log lines of up to `level` for one scope.
class LogCapture {
 public:
  // The old level is read in the initializer, before setLogLevel replaces it. Clearing the lines
  // first keeps those of an earlier capture from satisfying contains.
  explicit LogCapture(LogLevel level) : old_(currentLogLevel()) {
    gLines.clear();
    setLogLevel(level);
    setLogSinkForTesting(capture);
  }
  // The sink is reset to null, not to an earlier one, and the constructor empties the shared
  // lines. Captures therefore have to follow one another and cannot be nested.
  ~LogCapture() {
    setLogSinkForTesting(nullptr);
    setLogLevel(static_cast<std::uint32_t>(old_));
  }
  // A match on part of a line is enough, so the tests do not depend on what the logger puts before
  // or after the message.
  bool contains(const std::string& text) const {
    for (const auto& l : gLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::int32_t old_;
};

const std::string kSHA1 = "0123456789abcdef0123456789abcdef01234567";

TEST(ObjectPathSHA1Test, NamesOf40_38And36Characters) {
  struct Case {
    std::string path;
    std::optional<std::string> sha1;
  };
  // The full name has 40 characters. substr(2) leaves 38, and the missing 01 comes from the folder
  // above; substr(4) leaves 36 and needs two folders, 01 and 23. A path that cannot be made up to
  // 40 in one of these ways gives no value.
  const std::vector<Case> cases = {
      {"/bucket/C0MPUTER/objects/" + kSHA1, kSHA1},
      {"/bucket/C0MPUTER/objects/01/" + kSHA1.substr(2), kSHA1},
      {"/bucket/C0MPUTER/objects/01/23/" + kSHA1.substr(4), kSHA1},
      {"objects/01/23/" + kSHA1.substr(4) + "/", kSHA1},  // trailing slash ignored
      {kSHA1, kSHA1},
      {"/objects/" + kSHA1.substr(2), std::nullopt},      // folder name of 7 characters
      {kSHA1.substr(2), std::nullopt},                    // 38 characters without a folder
      {"/objects/01/" + kSHA1.substr(4), std::nullopt},   // 36 characters, one folder of 2
      {"/objects/01/23/short", std::nullopt},
      {"/objects/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture log(LOG_LEVEL_WARN);
    EXPECT_EQ(sha1FromObjectPath(c.path), c.sha1) << c.path;
    // The warning has to appear exactly when there is no result, so a good path that warns fails
    // here just as a bad path that stays silent does.
    EXPECT_EQ(log.contains("unexpected lastpathcomponent "), !c.sha1.has_value()) << c.path;
  }
  LogCapture log(LOG_LEVEL_WARN);
  sha1FromObjectPath("/objects/01/23/short");
  EXPECT_TRUE(log.contains("unexpected lastpathcomponent short of path /objects/01/23/short"));
}

TEST(JSONTest, RoundTripAndErrors) {
  auto value = JSON::JSONValue(R"({"name": "v\u00e9", "list": [1, 2.5, null, true], "nested": {"k": "v"}})");
  VOG_ASSERT_OK(value);
  EXPECT_EQ((*value)["name"], "v\xC3\xA9");
  EXPECT_EQ((*value)["list"][1], 2.5);
  auto text = JSON::JSONRepresentation(*value);
  VOG_ASSERT_OK(text);
  EXPECT_NE(text->find('\n'), std::string::npos);  // human-readable: several lines
  EXPECT_EQ(*JSON::JSONValue(*text), *value);

  // Besides cut-off input, the list holds a complete value followed by more text, so stopping
  // after the first value is not enough to pass.
  for (const char* bad : {"", "{", "{\"a\": }", "[1, 2", "{} trailing", "nul"}) {
    auto r = JSON::JSONValue(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().isErrorWithDomain("JSONErrorDomain", -1));
    EXPECT_NE(r.error().description(), "") << bad;
  }
  // The bytes FF and FE never occur in UTF-8. The library accepts them into a value and objects
  // only when writing it out, and that has to arrive as an error result, not as an exception.
  auto invalid = JSON::JSONRepresentation(nlohmann::json{{"k", std::string("\xFF\xFE")}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().isErrorWithDomain("JSONErrorDomain", -1));
}

TEST(ObjectExtraTest, NilTolerantEquality) {
  const std::optional<std::string> none;
  EXPECT_TRUE(ObjectExtra::equalObjects(none, none));
  EXPECT_FALSE(ObjectExtra::equalObjects(none, std::optional<std::string>("x")));
  EXPECT_FALSE(ObjectExtra::equalObjects(std::optional<std::string>("x"), none));
  EXPECT_TRUE(ObjectExtra::equalObjects(std::optional<std::string>("x"), std::optional<std::string>("x")));
  const int a = 1, b = 1;
  // Pointers are compared by what they point to: a and b have different addresses but both hold 1.
  EXPECT_TRUE(ObjectExtra::equalObjects(&a, &b));
  EXPECT_FALSE(ObjectExtra::equalObjects(static_cast<const int*>(nullptr), &b));
  KeyValuePair<std::string, int> kv("k", 3);
  EXPECT_EQ(kv.key(), "k");
  EXPECT_EQ(kv.value(), 3);
  EXPECT_EQ(kv, (KeyValuePair<std::string, int>("k", 3)));
}

TEST(SocketAddressTest, FamiliesAndLengths) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.1.20", &sin.sin_addr);
  std::vector<std::uint8_t> v4(sizeof sin);
  std::memcpy(v4.data(), &sin, sizeof sin);
  EXPECT_TRUE(SocketAddress::isIPv4(v4));
  EXPECT_EQ(SocketAddress::ntop(v4), "192.168.1.20");
  // One byte is missing at the end while the family field still says AF_INET, so only a check of
  // the length can refuse this address.
  std::vector<std::uint8_t> shortV4(v4.begin(), v4.end() - 1);
  EXPECT_FALSE(SocketAddress::isIPv4(shortV4));
  EXPECT_EQ(SocketAddress::ntop(shortV4), std::nullopt);

  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &sin6.sin6_addr);
  std::vector<std::uint8_t> v6(sizeof sin6);
  std::memcpy(v6.data(), &sin6, sizeof sin6);
  EXPECT_FALSE(SocketAddress::isIPv4(v6));
  EXPECT_EQ(SocketAddress::ntop(v6), "2001:db8::1");
  // A sockaddr_in6 takes 28 bytes; 27 are too few even though the address itself lies within them.
  EXPECT_EQ(SocketAddress::ntop(std::span(v6).first(27)), std::nullopt);
  EXPECT_EQ(SocketAddress::ntop({}), std::nullopt);
}

TEST(XMLNodeExtraTest, ChildNodeNamed) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<root><a>1</a><a>2</a><b>3</b></root>"));
  const pugi::xml_node root = doc.child("root");
  {
    LogCapture log(LOG_LEVEL_TRACE);
    // A single match has to stay silent about ignored nodes even at the trace level.
    EXPECT_STREQ(XMLNodeExtra::childNodeNamed(root, "b").text().get(), "3");
    EXPECT_FALSE(log.contains("ignoring"));
  }
  {
    LogCapture log(LOG_LEVEL_WARN);
    // With two children named a, the first in document order wins, and the other is reported in a
    // warning instead of failing the lookup.
    EXPECT_STREQ(XMLNodeExtra::childNodeNamed(root, "a").text().get(), "1");
    EXPECT_TRUE(log.contains("ignoring additional child nodes named a of node root"));
  }
  {
    LogCapture log(LOG_LEVEL_TRACE);
    // A missing child is an empty node and a trace line, so a caller has to test the node for
    // emptiness.
    EXPECT_TRUE(XMLNodeExtra::childNodeNamed(root, "c").empty());
    EXPECT_TRUE(log.contains("child node c not found for node root"));
  }
  {
    LogCapture log(LOG_LEVEL_ERROR);
    // The unclosed bracket makes the name an invalid XPath expression. The lookup logs the parse
    // error and returns an empty node, so no exception reaches the caller.
    EXPECT_TRUE(XMLNodeExtra::childNodeNamed(root, "a[").empty());
    EXPECT_TRUE(log.contains("error reading nodesForXPath(a[): "));
  }
}

}  // namespace
}  // namespace vog
