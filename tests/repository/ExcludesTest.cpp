#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/shared/UserLibrary.h"
#include "repository/Excludes.h"

namespace vog {
namespace {

TEST(ExcludeTest, ConditionsCompareNameOrRelativePathCaseSensitively) {
  struct Case {
    Exclude exclude;
    bool matches;
  };
  const std::vector<Case> cases = {
      {Exclude(Exclude::kName, Exclude::kContains, "tmp"), true},
      {Exclude(Exclude::kName, Exclude::kContains, "TMP"), false},
      {Exclude(Exclude::kName, Exclude::kIs, "a.tmp"), true},
      {Exclude(Exclude::kName, Exclude::kStartsWith, "a."), true},
      {Exclude(Exclude::kName, Exclude::kEndsWith, ".tmp"), true},
      {Exclude(Exclude::kRelativePath, Exclude::kStartsWith, "docs/"), true},
      {Exclude(Exclude::kRelativePath, Exclude::kIs, "a.tmp"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.exclude.matchesRelativePath("docs/a.tmp", "a.tmp"), c.matches) << c.exclude.description();
  }
  EXPECT_THROW((void)Exclude(3, Exclude::kIs, "x").matchesRelativePath("a", "a"), std::logic_error);
  EXPECT_THROW((void)Exclude(Exclude::kName, Exclude::kIsNot, "x").matchesRelativePath("a", "a"), std::logic_error);
  EXPECT_EQ(Exclude(Exclude::kRelativePath, Exclude::kDoesNotContain, "x").description(),
            "relative path does not contain 'x'");
  auto refused = Exclude::validateExclude(Exclude(Exclude::kName, Exclude::kIs, "a/b"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isErrorWithDomain("ExcludesErrorDomain", -1));
  EXPECT_EQ(refused.error().description(), "file name 'a/b' may not include '/'");
}

TEST(ExcludesTest, AnyAllAndTheUserLibrary) {
  Excludes ex;
  EXPECT_FALSE(ex.matchesRelativePath("a", "/home/a")) << "an empty list matches nothing";
  const std::string library = UserLibrary::vogUserLibraryPath();
  EXPECT_TRUE(ex.matchesRelativePath("x", library + "/Cache.noindex/x"));
  EXPECT_FALSE(ex.matchesRelativePath("x", library + "Other/x")) << "a sibling sharing the prefix is not the library";

  ex.add(Exclude(Exclude::kName, Exclude::kEndsWith, ".tmp"));
  ex.add(Exclude(Exclude::kRelativePath, Exclude::kStartsWith, "cache/"));
  EXPECT_TRUE(ex.matchesRelativePath("docs/a.tmp", "/h/docs/a.tmp"));
  EXPECT_FALSE(ex.matchesRelativePath("docs/a.txt", "/h/docs/a.txt"));
  ex.setMatchAny(false);
  EXPECT_EQ(ex.matchAnyDescription(), "all");
  EXPECT_FALSE(ex.matchesRelativePath("docs/a.tmp", "/h/docs/a.tmp"));
  EXPECT_TRUE(ex.matchesRelativePath("cache/a.tmp", "/h/cache/a.tmp"));
  EXPECT_EQ(ex.description(), ".tmp, cache/");
  EXPECT_NO_THROW(ex.testAll());

  Excludes back(ex.toDictNode());
  EXPECT_FALSE(back.matchAny());
  ASSERT_EQ(back.count(), 2u);
  EXPECT_EQ(back.excludeAtIndex(1), ex.excludeAtIndex(1));
  EXPECT_EQ(back.toDictNode().orderedKeySet(), (std::vector<std::string>{"Enabled", "MatchAny", "Conditions"}));

  Excludes dummy;
  dummy.add(Exclude(Exclude::kName, Exclude::kIs, ""));
  dummy.removeDummyExclude();
  EXPECT_EQ(dummy.count(), 0u);
}

}  // namespace
}  // namespace vog
