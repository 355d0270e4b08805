/*
 * Builds queries from key, value and operator conditions and checks which journal entries they
 * accept. Most checks run against two fixed entries held in memory, so their results don't depend
 * on the machine. The last test runs a query on the system journal and skips when that can't be
 * opened or has nothing to offer. Other tests cover how conditions are stored and removed, and how
 * a message is rendered as one line.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/journal/ASLMessage.h"
#include "groundwork/journal/ASLQuery.h"
#include "groundwork/journal/ASLResponse.h"

namespace vog {
namespace {

// Entries as the journal gives them, recorded by hand.
const ASLFields kAgentEntry = {{"Time", "1700000000"}, {"Host", "box"},   {"Sender", "VogAgent"}, {"PID", "4242"},
                               {"UID", "501"},         {"Level", "5"},    {"Message", "Backup of Documents done"}};
// Differs from the agent entry in every field but Host, so a condition on another field can hold
// for one entry alone.
const ASLFields kOtherEntry = {{"Time", "1700000100"}, {"Host", "box"}, {"Sender", "sshd"}, {"PID", "17"},
                               {"UID", "0"},           {"Level", "3"},  {"Message", "session opened"}};

struct MatchCase {
  std::string name;
  std::string key;
  ASLQueryValue value;
  // One comparison, with modifiers such as CaseFold or Numeric or-ed in.
  std::uint32_t op;
  bool agent;
  bool other;
};

TEST(ASLQueryTest, ConditionsFilterRecordedEntries) {
  using namespace ASLQueryOp;
  // PID against "100" shows why Numeric matters: as text "17" sorts after "100" and both entries
  // would match, as numbers only 4242 is greater.
  const std::vector<MatchCase> cases = {
      {"number value is used as text", "UID", std::int64_t{501}, Equal, true, false},
      {"text equality", "Sender", std::string("sshd"), Equal, false, true},
      {"case folded", "Sender", std::string("VOGAGENT"), Equal | CaseFold, true, false},
      {"prefix", "Message", std::string("Backup"), Equal | Prefix, true, false},
      {"suffix", "Message", std::string("opened"), Equal | Suffix, false, true},
      {"substring", "Message", std::string("of Doc"), Equal | Substring, true, false},
      {"not substring", "Message", std::string("of Doc"), NotEqual | Substring, false, true},
      {"numeric order beats text order", "PID", std::string("100"), Greater | Numeric, true, false},
      {"numeric less-equal", "Level", std::string("3"), LessEqual | Numeric, false, true},
      {"regex", "Message", std::string("Backup .* done"), Equal | Regex, true, false},
      {"missing key fails", "Facility", std::string("user"), Equal, false, false},
      {"missing key with true holds", "Facility", std::string(""), True, true, true},
  };
  for (const auto& c : cases) {
    // A fresh query for each case, so that no condition carries over from the case before.
    ASLQuery q;
    q.setObject(c.value, c.key, c.op);
    EXPECT_EQ(q.matches(kAgentEntry), c.agent) << c.name;
    EXPECT_EQ(q.matches(kOtherEntry), c.other) << c.name;
  }
}

TEST(ASLQueryTest, UnsupportedValueIsIgnoredAndKeysCanBeRemoved) {
  ASLQuery q;
  q.setObject(ASLUnsupportedValue{}, "UID", ASLQueryOp::Equal);
  EXPECT_TRUE(q.conditions().empty());
  q.setObject(Bytes{'a', 'b', 'c'}, "Message", ASLQueryOp::Equal);
  ASSERT_EQ(q.conditions().size(), 1u);
  // Bytes are stored as Base64 text: 61 62 63 hex splits into the 6-bit values 24, 22, 9, 35,
  // which are Y, W, J, j.
  EXPECT_EQ(q.conditions()[0].value, "YWJj");
  q.setObject(std::string("x"), "Message", ASLQueryOp::Equal);
  EXPECT_EQ(q.conditions().size(), 1u) << "setting a key again replaces it";
  q.removeObjectForKey("Message");
  EXPECT_TRUE(q.conditions().empty());
}

TEST(ASLQueryTest, DescriptionUsesLocalCtimeWithoutLineFeed) {
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ; the expected text is the epoch in UTC.
  tzset();
  ASLMessage m({{"Time", "0"}, {"Host", "box"}, {"Sender", "VogAgent"}, {"PID", "7"}, {"Message", "hello"}});
  EXPECT_EQ(m.description(), "Thu Jan  1 00:00:00 1970 box VogAgent[7]: hello");
}

TEST(ASLQueryTest, SearchesTheJournalWhenOneRuns) {
  ASLQuery q;
  q.setObject(std::int64_t{1}, "PID", ASLQueryOp::Equal);
  auto response = q.execute();
  if (!response) GTEST_SKIP() << "no systemd journal can be opened here";
  // Whatever the journal holds, every message handed out satisfies the query.
  int seen = 0;
  while (auto m = response->nextMessage()) {
    EXPECT_EQ(m->valueForKey("PID"), "1");
    // Bounds the run on a journal with many matching entries.
    if (++seen == 20) break;
  }
  // With no entry the loop has checked nothing, so the test reports a skip instead of a pass.
  if (seen == 0) GTEST_SKIP() << "the journal here holds no entries of process 1";
}

}  // namespace
}  // namespace vog
