// Commit chains in memory: window queries, the cursor cut, loading with a
// missing commit, and thinning as a table of chains against a fixed clock in
// Europe/Berlin, across the day clocks jumped to summer time (2024-03-31).
// Commit times are written as local wall-clock text and turned into instants
// by the C library, independently of the thinning code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "repository/CommitList.h"
#include "repository/Repo.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// Sets TZ for the life of the object.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// "YYYY-MM-DD HH:MM[:SS]" in the current local time zone.
Date local(const std::string& text) {
  struct tm fields {};
  int sec = 0;
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday, &fields.tm_hour,
              &fields.tm_min, &sec);
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  fields.tm_sec = sec;
  fields.tm_isdst = -1;
  return Date::fromMillis(static_cast<std::int64_t>(::mktime(&fields)) * 1000);
}

BlobKey keyNumber(int n) {
  return *BlobKey::createWithSHA1(fmt::format("{:040x}", n + 1), StorageType::S3, true, false);
}

Commit commitAt(Date date, std::optional<BlobKey> parent) {
  return Commit("author", "comment", std::move(parent), keyNumber(100000), "file://host/x", date, std::nullopt, false,
                true, std::nullopt);
}

// Commit i of the chain has key keyNumber(i); the head is commit 0.
CommitList chainOf(const std::vector<std::string>& times) {
  std::vector<BlobKeyCommitPair> pairs;
  for (std::size_t i = 0; i < times.size(); ++i) {
    std::optional<BlobKey> parent;
    if (i + 1 < times.size()) parent = keyNumber(static_cast<int>(i + 1));
    pairs.emplace_back(keyNumber(static_cast<int>(i)), commitAt(local(times[i]), parent));
  }
  return CommitList(std::move(pairs));
}

TEST(CommitListTest, ThinningTableInBerlinAcrossTheSummerTimeDay) {
  ScopedTZ tz("Europe/Berlin");
  // 12:30 summer time on the day the clocks jumped from 02:00 to 03:00.
  const Date now = local("2024-03-31 12:30:00");
  struct Case {
    const char* name;
    std::vector<std::string> chain;  // newest first
    std::vector<int> kept;           // positions in the chain
  };
  const std::vector<Case> cases = {
      {"all in the current hour", {"2024-03-31 12:25", "2024-03-31 12:10", "2024-03-31 12:00:01"}, {0, 1, 2}},
      {"three in one earlier hour keep the newest",
       {"2024-03-31 12:10", "2024-03-31 10:50", "2024-03-31 10:20", "2024-03-31 10:10"},
       {0, 1}},
      {"the hour start belongs to the hour before",
       {"2024-03-31 12:10", "2024-03-31 12:00:00", "2024-03-31 11:30"},
       {0, 1}},
      {"head two hours old and parent three", {"2024-03-31 10:30", "2024-03-31 09:30"}, {0, 1}},
      {"head two days old is kept once, at the front", {"2024-03-29 09:00", "2024-03-29 08:00"}, {0}},
      // 03:00 summer time minus one hour is 01:00 winter time: one window.
      {"the hour across the jump is one window",
       {"2024-03-31 12:10", "2024-03-31 03:30", "2024-03-31 01:45", "2024-03-31 01:30", "2024-03-31 00:30"},
       {0, 1, 2, 4}},
      // 24 hourly windows end at 03-30 11:00 winter time (not 12:00), where the
      // first day window (from that midnight) begins.
      {"hourly windows end 24 real hours back",
       {"2024-03-31 12:10", "2024-03-30 11:30", "2024-03-30 10:30", "2024-03-30 09:00", "2024-03-29 23:00"},
       {0, 1, 2, 4}},
      // Daily windows end at 03-01 00:00 (a commit right then is the first
      // week's); the weekly anchor is the first 34,560-second step back that
      // lands on a Sunday: 02-25 14:24; later weeks are 604,800 s long.
      {"weekly windows end on a Sunday anchor",
       {"2024-03-31 12:10", "2024-03-01 00:00", "2024-02-29 12:00", "2024-02-27 12:00", "2024-02-25 15:00",
        "2024-02-25 14:00", "2024-02-20 10:00", "2024-02-18 14:24", "2024-02-18 14:23"},
       {0, 1, 5, 7}},
      {"commits dated after now are kept",
       {"2024-03-31 18:00", "2024-03-31 12:40", "2024-03-31 12:10", "2024-04-05 10:00", "2024-03-31 10:10",
        "2024-03-31 10:05"},
       {0, 1, 2, 3, 4}},
      {"a commit from 1970 costs nothing per empty week", {"2024-03-31 12:10", "1970-01-02 00:00"}, {0, 1}},
  };
  for (const Case& c : cases) {
    const CommitList list = chainOf(c.chain);
    const auto [kept, modified] = list.condensedBlobKeys(now);
    std::vector<BlobKey> expected;
    for (int i : c.kept) expected.push_back(keyNumber(i));
    EXPECT_EQ(kept, expected) << c.name;
    EXPECT_EQ(modified, c.kept.size() != c.chain.size()) << c.name;
  }
}

TEST(CommitListTest, WindowsOfTheChain) {
  ScopedTZ tz("UTC");
  CommitList list = chainOf({"2024-01-05 00:00", "2024-01-04 00:00", "2024-01-03 00:00", "2024-01-02 00:00"});
  EXPECT_EQ(list.reverseChronoCommitBlobKeysBetween(local("2024-01-03 00:00"), local("2024-01-04 00:00")),
            std::vector<BlobKey>{keyNumber(1)});
  EXPECT_EQ(list.newestCommitBlobKeyBetween(local("2024-01-01 00:00"), local("2024-01-03 12:00")), keyNumber(2));
  EXPECT_FALSE(list.newestCommitBlobKeyBetween(local("2024-01-05 00:00"), local("2024-01-06 00:00")).has_value());
  EXPECT_EQ(list.oldestCommitDate(), local("2024-01-02 00:00"));
}

TEST(CommitListTest, LoadingStopsAtAMissingCommitAndMarksTheChainTruncated) {
  ScopedTZ tz("UTC");
  const CommitList whole = chainOf({"2024-01-05 00:00", "2024-01-04 00:00", "2024-01-03 00:00"});
  std::map<std::string, Commit> stored;
  for (const auto& pair : whole.blobKeyCommitPairs()) stored.emplace(pair.blobKey().sha1(), pair.commit());
  stored.erase(keyNumber(1).sha1());
  int reads = 0;
  auto reader = [&](const BlobKey& key) -> Result<Commit> {
    ++reads;
    auto it = stored.find(key.sha1());
    if (it == stored.end()) return fail(Repo::errorDomain(), -2, "commit not found");
    return it->second;
  };
  auto list = CommitList::create(keyNumber(0), reader, "test");
  ASSERT_TRUE(list.has_value()) << list.error().description();
  EXPECT_EQ(list->commitBlobKeys(), std::vector<BlobKey>{keyNumber(0)});
  ASSERT_TRUE(list->isTruncated());
  EXPECT_EQ(*list->missingCommitBlobKey(), keyNumber(1));

  // A missing head is an error, and so is any other read failure.
  EXPECT_FALSE(CommitList::create(keyNumber(1), reader, "test").has_value());
  auto failing = [](const BlobKey&) -> Result<Commit> { return fail("X", -5, "broken"); };
  EXPECT_FALSE(CommitList::create(keyNumber(0), failing, "test").has_value());
  EXPECT_EQ(CommitList::create(std::nullopt, reader, "test")->count(), 0u);

  // A chain that loops back ends with an error, not forever.
  std::map<std::string, Commit> looped;
  looped.emplace(keyNumber(0).sha1(), commitAt(local("2024-01-05 00:00"), keyNumber(1)));
  looped.emplace(keyNumber(1).sha1(), commitAt(local("2024-01-04 00:00"), keyNumber(0)));
  auto loopReader = [&](const BlobKey& key) -> Result<Commit> { return looped.at(key.sha1()); };
  EXPECT_FALSE(CommitList::create(keyNumber(0), loopReader, "test").has_value());
}

// A commit whose bytes are damaged is lost alone: the chain goes on with
// what the reader of what came before it names (its reflog entry), and the
// list remembers it; the head's own commit too. One that is only not found
// (it may be shown late) still ends the chain.
TEST(CommitListTest, LoadingGoesPastADamagedCommitWhereItsPastIsKnown) {
  ScopedTZ tz("UTC");
  const CommitList whole =
      chainOf({"2024-01-05 00:00", "2024-01-04 00:00", "2024-01-03 00:00", "2024-01-02 00:00", "2024-01-01 00:00"});
  std::map<std::string, Commit> stored;
  for (const auto& pair : whole.blobKeyCommitPairs()) stored.emplace(pair.blobKey().sha1(), pair.commit());
  std::set<std::string> damaged;
  std::set<std::string> missing;
  auto reader = [&](const BlobKey& key) -> Result<Commit> {
    if (damaged.contains(key.sha1())) {
      return fail(Error(Repo::errorDomain(), -1, "damaged").withUserInfo(Repo::kDamagedObjectKey, std::int64_t{1}));
    }
    if (missing.contains(key.sha1())) return fail(Repo::errorDomain(), -2, "commit not found");
    return stored.at(key.sha1());
  };
  // What came before each commit, as its reflog entry tells (keyNumber(4)
  // began the history); asking fails for keyNumber(3). The date given is
  // the child's.
  std::vector<std::string> asked;
  auto past = [&](const BlobKey& key, std::optional<Date> child,
                  const std::vector<BlobKey>& above) -> Result<std::optional<BlobKey>> {
    asked.push_back(fmt::format("{}<{}:{}", key.sha1().substr(38), child ? child->millisSince1970() / 1000 : 0,
                                above.size()));
    if (key == keyNumber(3)) return fail("X", -5, "the reflog cannot be listed");
    for (int i = 0; i < 4; ++i) {
      if (key == keyNumber(i)) return std::optional<BlobKey>(keyNumber(i + 1));
    }
    return std::optional<BlobKey>();
  };
  auto keys = [](const CommitList& list) { return list.commitBlobKeys(); };

  damaged = {keyNumber(1).sha1()};
  auto list = CommitList::create(keyNumber(0), reader, "test", past);
  VOG_ASSERT_OK(list);
  EXPECT_EQ(keys(*list), (std::vector<BlobKey>{keyNumber(0), keyNumber(2), keyNumber(3), keyNumber(4)}));
  EXPECT_FALSE(list->isTruncated());
  EXPECT_EQ(list->lostCommitBlobKeys(), std::vector<BlobKey>{keyNumber(1)});
  EXPECT_EQ(asked, std::vector<std::string>{fmt::format("02<{}:1", local("2024-01-05 00:00").millisSince1970() / 1000)});

  // The head's own commit, and the first commit of all (nothing before it).
  damaged = {keyNumber(0).sha1(), keyNumber(4).sha1()};
  list = CommitList::create(keyNumber(0), reader, "test", past);
  VOG_ASSERT_OK(list);
  EXPECT_EQ(keys(*list), (std::vector<BlobKey>{keyNumber(1), keyNumber(2), keyNumber(3)}));
  EXPECT_EQ(list->lostCommitBlobKeys(), (std::vector<BlobKey>{keyNumber(0), keyNumber(4)}));
  EXPECT_EQ(list->headBlobKey(), keyNumber(0));
  EXPECT_FALSE(list->isTruncated());

  // What came before it cannot be asked: the load fails.
  damaged = {keyNumber(3).sha1()};
  EXPECT_FALSE(CommitList::create(keyNumber(0), reader, "test", past).has_value());

  // Not found: ended there, nothing asked.
  damaged.clear();
  missing = {keyNumber(2).sha1()};
  asked.clear();
  list = CommitList::create(keyNumber(0), reader, "test", past);
  VOG_ASSERT_OK(list);
  EXPECT_EQ(list->missingCommitBlobKey(), keyNumber(2));
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace vog
