/*
 * Checks single exclude conditions and then lists of them. A condition is tested against the
 * relative path or the bare name and gives a match, no match or an error; a list combines its
 * conditions by any or all, and passes an error on instead of treating it as no match. The user
 * library is matched by a list even when it holds no conditions.
 */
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
  // All are tried on the path docs/a.tmp with the name a.tmp. The last one fails because a
  // relative path condition compares the whole path, not its final part.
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
    EXPECT_EQ(c.exclude.matchesRelativePath("docs/a.tmp", "a.tmp").value(), c.matches) << c.exclude.description();
  }
  // Types from a configuration that cannot be matched are errors, never exceptions.
  struct Unknown {
    // Describing such a condition still works, so it can be shown to the user; only matching and
    // validating it give the error.
    Exclude exclude;
    const char* error;
    // kIsNot has its own wording in the description and yet cannot be matched, so it fails just
    // like the unknown number 99.
    const char* description;
  } unknowns[] = {
      {Exclude(3, Exclude::kIs, "x"), "ObjectTypeException: unknown type", "unknown type 3 is 'x'"},
      {Exclude(Exclude::kName, Exclude::kIsNot, "x"), "MatchTypeException: unknown match type", "name is not 'x'"},
      {Exclude(Exclude::kRelativePath, 99, "x"), "MatchTypeException: unknown match type",
       "relative path unknown match type 99 'x'"},
  };
  for (const auto& u : unknowns) {
    auto r = u.exclude.matchesRelativePath("a", "a");
    ASSERT_FALSE(r.has_value()) << u.description;
    EXPECT_TRUE(r.error().isErrorWithDomain("ExcludesErrorDomain", -1));
    EXPECT_EQ(r.error().description(), u.error);
    EXPECT_EQ(u.exclude.description(), u.description);
    auto refused = Exclude::validateExclude(u.exclude);
    ASSERT_FALSE(refused.has_value()) << u.description;
    EXPECT_EQ(refused.error().description(), u.error);
    Excludes list;
    list.add(u.exclude);
    EXPECT_FALSE(list.matchesRelativePath("a", "/h/a").has_value());
  }
  EXPECT_EQ(Exclude(Exclude::kRelativePath, Exclude::kDoesNotContain, "x").description(),
            "relative path does not contain 'x'");
  // Type and match are both known here; the value is refused because a file name is a single path
  // component and could never contain a slash.
  auto refused = Exclude::validateExclude(Exclude(Exclude::kName, Exclude::kIs, "a/b"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isErrorWithDomain("ExcludesErrorDomain", -1));
  EXPECT_EQ(refused.error().description(), "file name 'a/b' may not include '/'");
}

TEST(ExcludesTest, AnyAllAndTheUserLibrary) {
  Excludes ex;
  EXPECT_FALSE(ex.matchesRelativePath("a", "/home/a").value()) << "an empty list matches nothing";
  const std::string library = UserLibrary::vogUserLibraryPath();
  EXPECT_TRUE(ex.matchesRelativePath("x", library + "/Cache.noindex/x").value());
  // The library path must be followed by a separator to count, so a plain prefix comparison would
  // wrongly match this one.
  EXPECT_FALSE(ex.matchesRelativePath("x", library + "Other/x").value()) << "a sibling sharing the prefix is not the library";

  ex.add(Exclude(Exclude::kName, Exclude::kEndsWith, ".tmp"));
  ex.add(Exclude(Exclude::kRelativePath, Exclude::kStartsWith, "cache/"));
  // Any is the default: the suffix condition holds and the cache/ prefix does not, yet the file
  // matches.
  EXPECT_TRUE(ex.matchesRelativePath("docs/a.tmp", "/h/docs/a.tmp").value());
  EXPECT_FALSE(ex.matchesRelativePath("docs/a.txt", "/h/docs/a.txt").value());
  ex.setMatchAny(false);
  EXPECT_EQ(ex.matchAnyDescription(), "all");
  // With all required, the same file fails on the prefix, while cache/a.tmp below meets both
  // conditions.
  EXPECT_FALSE(ex.matchesRelativePath("docs/a.tmp", "/h/docs/a.tmp").value());
  EXPECT_TRUE(ex.matchesRelativePath("cache/a.tmp", "/h/cache/a.tmp").value());
  EXPECT_EQ(ex.description(), ".tmp, cache/");
  EXPECT_NO_THROW(ex.testAll());

  // The dictionary form carries the match mode and the conditions in their order, so a list
  // rebuilt from it has the same second condition.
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
