/*
 * Runs the log statements with their output redirected into a vector, then checks which lines come
 * out and how they look. The sink is a plain function, so the lines live in one static vector
 * shared by the tests. The fixture puts the level back to -1, the state in which nothing is
 * written, and empties the vector before each test. A test that looks only at its own lines clears
 * the vector again after setting the level, because the change of level is itself logged.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/shared/Log.h"

namespace vog {
namespace {

std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}
void captureLine(const std::string& line) { captured().push_back(line); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored directly, because setLogLevel would write a line of its own.
    detail::gCurrentLogLevel.store(-1);
    captured().clear();
    setLogSinkForTesting(&captureLine);
  }
  void TearDown() override {
    setLogSinkForTesting(nullptr);
    detail::gCurrentLogLevel.store(-1);
  }
};

int countedArgument(int& calls) {
  ++calls;
  return 7;
}

TEST_F(LogTest, NothingIsWrittenBeforeTheLevelIsSet) {
  LogError("an error {}", 1);
  EXPECT_TRUE(captured().empty());
}

TEST_F(LogTest, SettingTheSameLevelTwiceWritesOnce) {
  setLogLevel(3);
  setLogLevel(3);
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_EQ(captured()[0], "set log level to Info");
}

TEST_F(LogTest, LevelZeroSilencesEverything) {
  setLogLevel(4);
  setLogLevel(0);
  // Drops the lines written by the level changes, so only the LogError below could fill the
  // vector.
  captured().clear();
  LogError("x");
  EXPECT_TRUE(captured().empty());
}

TEST_F(LogTest, DisabledStatementEvaluatesNoArgument) {
  setLogLevel(4);
  captured().clear();
  int calls = 0;
  LogDetail("detail {}", countedArgument(calls));
  LogDebug("debug {}", countedArgument(calls));
  // Level 4 admits Detail but not Debug, so countedArgument ran once, for the first statement.
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_TRUE(captured()[0].starts_with("DETAIL [thread "));
  EXPECT_TRUE(captured()[0].ends_with("]  detail 7"));
}

TEST_F(LogTest, LineFormats) {
  setLogLevel(6);
  captured().clear();
  LogError("e");
  LogWarn("w");
  LogInfo("i");
  int object = 0;
  LogDebugObj(&object, "d");
  LogTrace("t");
  ASSERT_EQ(captured().size(), 5u);
  EXPECT_TRUE(captured()[0].starts_with("ERROR [thread ")) << captured()[0];
  EXPECT_TRUE(captured()[0].ends_with("] e"));
  EXPECT_TRUE(captured()[1].ends_with("]  w"));
  EXPECT_TRUE(captured()[2].ends_with("]  i"));
  EXPECT_NE(captured()[3].find(" LogTest.cpp:"), std::string::npos) << captured()[3];
  EXPECT_TRUE(captured()[3].ends_with(" d"));
  EXPECT_TRUE(captured()[4].starts_with("TRACE [thread "));
}

TEST_F(LogTest, NamesAndParsing) {
  EXPECT_EQ(nameForLogLevel(1), "Error");
  EXPECT_EQ(nameForLogLevel(6), "Trace");
  // Numbers outside 1 to 6 have no name, and an unknown name parses to 0, the level that silences
  // everything.
  EXPECT_EQ(nameForLogLevel(7), "none");
  EXPECT_EQ(nameForLogLevel(0), "none");
  EXPECT_EQ(logLevelForName("TRACE"), 6);
  EXPECT_EQ(logLevelForName("Warn"), 2);
  EXPECT_EQ(logLevelForName("loud"), 0);
  EXPECT_EQ(logLevelForName(""), 0);
}

}  // namespace
}  // namespace vog
