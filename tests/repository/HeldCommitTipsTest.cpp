// Which commits of a folder's trees packs are the tips of its lines, and
// which tip is gone on from, told from parents and backups alone: a chain a
// rewrite (thinning, the budget) copied is no line of its own, whatever the
// reflog still shows; a count of backups, a date or a name never makes a
// line the newest, only this computer's own heads do.
#include "repository/HeldCommitTips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vog {
namespace {

using PackedCommit = HeldCommitTips::Commit;

// A packed commit named `name`, its parent, and the backup it records ("" none).
PackedCommit packed(const std::string& name, std::optional<std::string> parent, const std::string& backup = "") {
  return PackedCommit{name, std::move(parent), Date::fromSeconds(0), true, backup.empty() ? "backup " + name : backup};
}

std::vector<std::string> tipsOf(const HeldCommitTips& held) {
  std::vector<std::string> out;
  for (const auto& tip : held.tips()) out.push_back(tip.sha1);
  return out;
}

// A chain thinned twice, each time copied whole but for the parents, then
// backed up on: every older copy is replaced by the copy a later backup
// continued, and the copies of the newest backup are one line. No reflog
// entry is needed for it (the newest 100 may name none of the rewrites).
TEST(HeldCommitTipsTest, CopiesARewriteMadeAreNoLinesOfTheirOwn) {
  std::vector<PackedCommit> commits = {
      packed("c1", std::nullopt), packed("c2", "c1"), packed("c3", "c2"), packed("c4", "c3"),
      // Thinned: c2 dropped; c1', c3', c4' copy their backups.
      packed("c1'", std::nullopt, "backup c1"), packed("c3'", "c1'", "backup c3"), packed("c4'", "c3'", "backup c4"),
  };
  {
    const HeldCommitTips held(commits, {});
    ASSERT_EQ(held.tips().size(), 1u) << "copies of one backup are one line";
  }
  {
    // The rewrite's own reflog entry (c4 rewritten into c4') replaces the
    // old chain, never the copy that replaced it.
    const HeldCommitTips held(commits, {{"c4", "c4'"}});
    EXPECT_EQ(tipsOf(held), std::vector<std::string>{"c4'"});
  }
  commits.push_back(packed("c5", "c4'"));
  // Thinned again: c3' dropped.
  commits.push_back(packed("c1''", std::nullopt, "backup c1"));
  commits.push_back(packed("c4''", "c1''", "backup c4"));
  commits.push_back(packed("c5''", "c4''", "backup c5"));
  commits.push_back(packed("c6", "c5''"));
  const HeldCommitTips held(commits, {});
  EXPECT_EQ(tipsOf(held), std::vector<std::string>{"c6"});
}

// Two real lines from c0. Without this computer's own heads nothing tells
// which is newer: the longer line comes first in a fixed order. With its
// heads, the line they follow
// comes first however short (thinning makes the newest line the shortest),
// also where a rewrite copied one of them.
TEST(HeldCommitTipsTest, OnlyThisComputersOwnHeadsTellWhichLineIsNewest) {
  const std::vector<PackedCommit> commits = {
      packed("c0", std::nullopt), packed("a1", "c0"), packed("b1", "c0"), packed("b2", "b1"), packed("b3", "b2"),
  };
  struct Case {
    const char* name;
    std::vector<std::string> own;
    std::vector<std::string> tips;
  };
  for (const Case& c :
       {Case{"no own heads", {}, {"b3", "a1"}}, Case{"own heads on the short line", {"c0", "a1"}, {"a1", "b3"}},
        Case{"own heads on both, more on the long one", {"c0", "a1", "b2", "b3"}, {"b3", "a1"}},
        Case{"one own head on each line", {"a1", "b3"}, {"b3", "a1"}}}) {
    SCOPED_TRACE(c.name);
    const HeldCommitTips held(commits, {}, c.own);
    EXPECT_EQ(tipsOf(held), c.tips);
  }
  // A rewrite copied a1 (its own head): the copy's line counts it.
  std::vector<PackedCommit> copied = commits;
  copied.push_back(packed("a1'", std::nullopt, "backup a1"));
  const HeldCommitTips held(copied, {}, {"c0", "a1"});
  ASSERT_EQ(held.tips().size(), 2u);
  EXPECT_TRUE(held.tips()[0].sha1 == "a1" || held.tips()[0].sha1 == "a1'");
}

}  // namespace
}  // namespace vog
