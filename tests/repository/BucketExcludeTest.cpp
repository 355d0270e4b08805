// Exclude rules: each rule type on the names and paths that show its edges,
// type-5 expressions against python3's ICU bindings as an oracle, expressions
// that do not compile or run too long, the legacy conversion, and the
// property-list form read back by plistlib.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/shared/Log.h"
#include "repository/BucketExcludeSet.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
// returned.
std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Builds a new rule for each call, so no state from an earlier match, such as a time-out, carries
// over to the next table row.
bool matches(std::uint32_t type, std::optional<std::string> text, const std::string& path) {
  return BucketExclude(type, std::move(text)).matchesFullPath(path, lastComponent(path));
}

// One row of the table below. Types 1 to 4 compare the last path component: equal to, containing,
// starting with or ending with the text. Type 5 searches the whole path for an expression. All
// five ignore case.
struct RuleCase {
  std::uint32_t type;
  std::optional<std::string> text;
  std::string path;
  bool expected;
};

TEST(BucketExcludeTest, RuleTypesOnNamesAndPaths) {
  const RuleCase cases[] = {
      {1, "Thumbs.db", "/Users/ann/thumbs.DB", true},
      {1, "Thumbs.db", "/Users/ann/Thumbs.db.bak", false},
      {1, "Thumbs.db", "/Users/Thumbs.db/file", false},  // names only, not folders above
      {2, "cache", "/Users/ann/MyCache.txt", true},
      {2, "cache", "/Users/ann/Caches/file.txt", false},
      {2, "\xC3\x89T\xC3\x89", "/x/le-\xC3\xA9t\xC3\xA9.txt", true},  // ÉTÉ in été: non-ASCII case folding
      {3, ".", "/Users/ann/.bashrc", true},
      {3, ".", "/Users/ann/a.b", false},
      {3, "TMP", "/x/tmpfile", true},
      {4, ".TMP", "/Users/ann/a.tmp", true},
      {4, ".TMP", "/Users/ann/a.tmpx", false},
      {5, "/Library/Caches", "/Users/ann/Library/Caches/x", true},
      {5, "/library/caches", "/Users/ann/Library/Caches/x", true},
      {5, "^/Volumes", "/Volumes/disk/file", true},
      {5, "^/Volumes", "/Users/ann/Volumes/file", false},
      // Empty or missing texts and unknown types never match.
      {1, "", "/x/y", false},
      {2, "", "/x/y", false},
      {3, std::nullopt, "/x/y", false},
      {4, "", "/x/y", false},
      {5, std::nullopt, "/x/y", false},
      {5, "", "/x/y", false},
      {0, "y", "/x/y", false},
      {9, "y", "/x/y", false},
  };
  for (const RuleCase& c : cases)
    EXPECT_EQ(matches(c.type, c.text, c.path), c.expected)
        << "type " << c.type << " text " << c.text.value_or("(none)") << " path " << c.path;
}

// Every expression and path pair is also searched by python3's ICU bindings
// (case-insensitive find, as the rule does); the answers must agree.
TEST(BucketExcludeTest, RegexRulesAgreeWithPythonICU) {
  // A pattern or path added here must not contain a tab or a line break, because those separate
  // the fields and the cases in the file the script reads.
  const std::vector<std::string> patterns = {
      "/Library/Caches",  "^/Users/[^/]+/\\.Trash", "\\.(tmp|bak)$",      "^/home/ann/.*/node_modules$",
      "[[:digit:]]{3}",   "\\bbuild\\b",            "^/x/\\Q(a)\\E",      "STRASSE",
      "\\p{L}+\\.txt$",   "(?-i)ABC",               "^/Users/ann/.*tmp$", "caf\xC3\xA9",
  };
  // Some paths are near misses on purpose: /src/rebuild/out has no word boundary before "build",
  // and /home/ann/node_modules lacks the folder in between that the node_modules pattern asks for.
  const std::vector<std::string> paths = {
      "/Users/ann/Library/Caches/x",
      "/Users/bob/.Trash/old",
      "/tmp/file.TMP",
      "/home/ann/src/node_modules",
      "/home/ann/node_modules",
      "/data/report123.pdf",
      "/src/build/out",
      "/src/rebuild/out",
      "/x/(a)/b",
      "/Stra\u00DFe/x",
      "/docs/\xC3\xA9t\xC3\xA9.TXT",
      "/abc/ABC",
      "/Users/ann/x/y.tmp",
      "/CAF\xC3\x89/menu",
  };
  test::ScratchDir dir;
  {
    // The inner scope closes the stream, so all cases are on disk before the script starts. The
    // script below is written through a temporary that closes at the end of its statement for the
    // same reason.
    std::ofstream in(dir / "cases.txt", std::ios::binary);
    for (const auto& p : patterns)
      for (const auto& path : paths) in << p << '\t' << path << '\n';
  }
  std::ofstream(dir / "oracle.py") << R"PY(
import icu, sys
for line in open(sys.argv[1], encoding='utf-8'):
    pattern, path = line.rstrip('\n').split('\t')
    m = icu.RegexMatcher(pattern, path, icu.URegexpFlag.CASE_INSENSITIVE)
    print('1' if m.find() else '0')
)PY";
  int status = -1;
  const std::string out =
      test::runCommand(fmt::format("/usr/bin/python3 {} {}", test::shellQuoted((dir / "oracle.py").string()),
                                   test::shellQuoted((dir / "cases.txt").string())),
                       &status);
  // A script that cannot run, for instance because the icu module is missing, stops the test here
  // with its output.
  ASSERT_EQ(status, 0) << out;
  std::size_t i = 0, agreeingMatches = 0;
  for (const auto& p : patterns) {
    // One rule serves all paths of its pattern. The loops must nest as they did when the cases
    // were written, or the answers would be matched to the wrong pairs.
    const BucketExclude rule(kBucketExcludeTypePathMatchesRegex, p);
    for (const auto& path : paths) {
      // Each answer is one digit and a line break, so answer i stands at offset 2 * i: the third,
      // i = 2, at offset 4. The check keeps short output from being read past its end.
      ASSERT_LT(2 * i, out.size());
      const bool expected = out[2 * i] == '1';
      EXPECT_EQ(rule.matchesFullPath(path, lastComponent(path)), expected) << p << " on " << path;
      // The bool adds 1 for each pair that the script reports as a match.
      agreeingMatches += expected;
      ++i;
    }
  }
  EXPECT_GT(agreeingMatches, 10u);  // the table exercises matches, not only misses
}

// The log sink is a plain function without state of its own, so the lines it collects live here
// and are touched only with this mutex held.
std::mutex gLogMutex;
std::vector<std::string> gLogLines;
void captureLog(const std::string& line) {
  std::lock_guard lock(gLogMutex);
  gLogLines.push_back(line);
}

TEST(BucketExcludeTest, BadAndRunawayExpressionsNeverMatchAndAreLoggedOnce) {
  {
    // Locked in its own scope: captureLog takes the same mutex, which is not recursive, so holding
    // it while the rules log would block the test.
    std::lock_guard lock(gLogMutex);
    gLogLines.clear();
  }
  setLogLevel(LOG_LEVEL_ERROR);
  setLogSinkForTesting(captureLog);
  // The group and the bracket are never closed, so this cannot compile. The path below contains
  // the same text literally, which shows that the rule does not fall back to a plain search.
  const BucketExclude broken(kBucketExcludeTypePathMatchesRegex, "([unclosed");
  EXPECT_FALSE(broken.matchesFullPath("/([unclosed", "([unclosed"));
  // Runs out of time on long runs of "a", matches "/aaa" quickly.
  BucketExclude runaway(kBucketExcludeTypePathMatchesRegex, "^/(a+)+$");
  // The nested repeats can split 40 letters in 2 to the power of 39 ways, and the final "b" makes
  // each of them fail, so the search cannot finish in reasonable time.
  const std::string path = "/" + std::string(40, 'a') + "b";
  // Shows first that the expression compiles and matches, so the misses that follow come from the
  // time-out.
  EXPECT_TRUE(runaway.matchesFullPath("/aaa", "aaa"));
  EXPECT_FALSE(runaway.matchesFullPath(path, path.substr(1)));
  // Timed out once: skipped for the rest of the walk, each later path at no cost.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(runaway.matchesFullPath(path, path.substr(1)));
  // This path matched a moment ago; after the time-out the rule is skipped for every path, not
  // just for the slow one.
  EXPECT_FALSE(runaway.matchesFullPath("/aaa", "aaa"));
  // The limit covers all 201 calls together, which leaves no room for searching the long path
  // again each time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // The next walk tries it again.
  runaway.startWalk();
  EXPECT_TRUE(runaway.matchesFullPath("/aaa", "aaa"));
  // The sink is removed before the lines are counted, so no later log line ends up in them.
  setLogSinkForTesting(nullptr);
  std::lock_guard lock(gLogMutex);
  std::size_t compileLines = 0, timeOutLines = 0;
  for (const auto& l : gLogLines) {
    compileLines += l.find("does not compile") != std::string::npos;
    timeOutLines += l.find("took too long") != std::string::npos;
  }
  EXPECT_EQ(compileLines, 1u);
  // The 201 skipped calls log nothing, and the second walk only meets a path that matches quickly,
  // so the single time-out leaves a single line.
  EXPECT_EQ(timeOutLines, 1u);
}

// Builds one condition in the legacy property-list form. The numbers are the legacy codes, which
// differ from the current rule types: "ends with" is match type 7 there and rule type 4 here.
DictNode legacyCondition(std::int32_t objectType, std::int32_t matchType, const std::string& text) {
  DictNode c;
  c.putInt(objectType, "ObjectTypeId");
  c.putInt(matchType, "MatchTypeId");
  c.putString(text, "MatchText");
  return c;
}

// Object type 1 tests names, and its match types 4, 2, 6 and 7 become rule types 1, 2, 3 and 4.
// Object type 2 tests paths and becomes a type-5 expression anchored at the local path. Match
// types without a counterpart never match: for names they give type 0 with the text kept, for
// paths type 5 without a text.
TEST(BucketExcludeTest, LegacyConditionsBecomeRules) {
  struct Case {
    std::int32_t objectType, matchType;
    std::string text, localPath;
    std::uint32_t type;
    std::optional<std::string> ruleText;
  };
  const Case cases[] = {
      {1, 4, "Thumbs.db", "/Users/ann", 1, "Thumbs.db"},
      {1, 2, "cache", "/Users/ann", 2, "cache"},
      {1, 6, "~$", "/Users/ann", 3, "~$"},
      {1, 7, ".tmp", "/Users/ann", 4, ".tmp"},
      {1, 3, "keep", "/Users/ann", 0, "keep"},
      {1, 5, "keep", "/Users/ann", 0, "keep"},
      {2, 7, "tmp", "/Users/ann", 5, "^/Users/ann/.*tmp$"},
      {2, 7, "tmp", "/Users/ann.b", 5, "^/Users/ann\\.b/.*tmp$"},
      {2, 2, "a.b", "/Users/ann", 5, "^/Users/ann.*/[^/]*a\\.b[^/]*$"},
      {2, 4, "x(1)", "/U", 5, "^/U.*/x\\(1)$"},
      {2, 6, "^$.*|+?{(\\[]", "/U", 5, "^/U.*/\\^\\$\\.\\*\\|\\+\\?\\{\\(\\\\[][^/]*$"},
      {2, 3, "x", "/U", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    // The local path matters only in the rows with object type 2, where it is escaped and placed
    // at the front: "/Users/ann.b" with "tmp" gives "^/Users/ann\.b/.*tmp$".
    const BucketExclude rule =
        BucketExcludeSet::bucketExcludeFromLegacyCondition(legacyCondition(c.objectType, c.matchType, c.text), c.localPath);
    EXPECT_EQ(rule.type(), c.type) << c.text;
    EXPECT_EQ(rule.text(), c.ruleText) << c.text;
  }
  // The converted expressions work as path rules.
  const BucketExclude endsWith =
      BucketExcludeSet::bucketExcludeFromLegacyCondition(legacyCondition(2, 7, "tmp"), "/Users/ann.b");
  EXPECT_TRUE(endsWith.matchesFullPath("/Users/ann.b/x/y.tmp", "y.tmp"));
  // With an unescaped dot the X would match, and the rule would reach into a neighbouring folder.
  EXPECT_FALSE(endsWith.matchesFullPath("/Users/annXb/x/y.tmp", "y.tmp"));
}

TEST(BucketExcludeTest, LegacySetExcludesOnAnyConditionWhateverMatchAnySays) {
  DictNode legacy;
  legacy.putBoolean(true, "Enabled");
  // False would ask for all conditions to hold at once. No path below meets more than one of them,
  // so the matches further down show that a single condition is enough.
  legacy.putBoolean(false, "MatchAny");
  auto conditions = std::make_unique<ArrayNode>();
  conditions->add(std::make_unique<DictNode>(legacyCondition(1, 4, "Thumbs.db")));
  conditions->add(std::make_unique<DictNode>(legacyCondition(1, 7, ".tmp")));
  conditions->add(std::make_unique<DictNode>(legacyCondition(1, 3, "never")));
  // The array passes into the dictionary here, so conditions is empty afterwards and must be
  // complete by now.
  legacy.put(std::move(conditions), "Conditions");
  BucketExcludeSet set;
  set.loadFromPlist(legacy, "/Users/ann");
  ASSERT_EQ(set.bucketExcludes().size(), 3u);
  EXPECT_TRUE(set.matchesFullPath("/Users/ann/a/Thumbs.db", "Thumbs.db"));
  EXPECT_TRUE(set.matchesFullPath("/Users/ann/a/b.tmp", "b.tmp"));
  // Match type 3 has become rule type 0, which matches nothing, not even a name equal to its text.
  EXPECT_FALSE(set.matchesFullPath("/Users/ann/a/never", "never"));
  // Written back in the current form, the type-0 rule included with its text.
  const DictNode written = set.toPlist();
  // Loading accepts the legacy "Conditions" as well as "excludes", but writing produces only the
  // latter.
  const ArrayNode* excludes = written.arrayNodeForKey("excludes");
  ASSERT_NE(excludes, nullptr);
  ASSERT_EQ(excludes->size(), 3u);
  EXPECT_EQ(excludes->dictNodeAtIndex(2)->longlongValueForKey("type"), 0);
  EXPECT_EQ(excludes->dictNodeAtIndex(2)->stringValueForKey("text"), "never");
  BucketExcludeSet reloaded;
  // Rules in the current form are taken as they stand, so a different local path still gives an
  // equal set.
  reloaded.loadFromPlist(written, "/elsewhere");
  EXPECT_EQ(reloaded, set);
}

TEST(BucketExcludeTest, EmptyFormsGiveEmptySets) {
  BucketExcludeSet set(std::vector<BucketExclude>{BucketExclude(1, "x")});
  // Loading replaces what the set held: the rule it started with is gone even though the
  // dictionary has no list at all.
  set.loadFromPlist(DictNode(), "/U");
  EXPECT_TRUE(set.bucketExcludes().empty());
  DictNode emptyArray;
  // The other empty form, a list that is present but has no entries.
  emptyArray.put(std::make_unique<ArrayNode>(), "excludes");
  set.loadFromPlist(emptyArray, "/U");
  EXPECT_TRUE(set.bucketExcludes().empty());
  EXPECT_FALSE(set.matchesFullPath("/U/x", "x"));
}

TEST(BucketExcludeTest, ListMaintenanceAndPlistlibForm) {
  BucketExcludeSet set;
  set.addExcludeWithType(1, "a");
  set.addExcludeWithType(1, "a");  // an equal rule is not added twice
  set.addExcludeWithType(5, "^/x & <y>");
  set.addExcludeWithType(2, "");
  set.addExcludeWithType(3, std::nullopt);
  set.addExcludeWithType(4, "b");
  // Six calls give five rules, because the second "a" is dropped. Rules with an empty or missing
  // text are accepted here and stay until they are removed.
  ASSERT_EQ(set.bucketExcludes().size(), 5u);
  EXPECT_TRUE(set.containsExcludeWithType(5, "^/x & <y>"));
  // Type and text must both fit: "a" is present, but under type 1.
  EXPECT_FALSE(set.containsExcludeWithType(2, "a"));
  // Takes out the empty text and the missing one and returns true; the second call finds nothing
  // to remove and returns false.
  EXPECT_TRUE(set.removeEmptyExcludes());
  EXPECT_FALSE(set.removeEmptyExcludes());
  set.removeExcludeWithType(4, "b");
  // Of the five rules, two were empty and one was removed by type and text.
  ASSERT_EQ(set.bucketExcludes().size(), 2u);
  EXPECT_EQ(set.bucketExcludes()[0].description(), "<BucketExclude: type=kBucketExcludeTypeFileNameIs text=a>");
  // A type without a known name leaves the name blank but still prints the text.
  EXPECT_EQ(BucketExclude(7, "z").description(), "<BucketExclude: type= text=z>");

  test::ScratchDir dir;
  const Bytes xml = [&] {
    DictNode root;
    // Nested under a key of its own, so the set is written as a dictionary inside a larger
    // document, and the script looks it up by that key.
    root.put(std::make_unique<DictNode>(set.toPlist()), "Excludes");
    return root.XMLData();
  }();
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // script opens it.
  std::ofstream(dir / "x.plist", std::ios::binary).write(reinterpret_cast<const char*>(xml.data()),
                                                         static_cast<std::streamsize>(xml.size()));
  int status = -1;
  const std::string out = test::runCommand(
      "/usr/bin/python3 -c \"import plistlib,sys,html; d=plistlib.load(open(sys.argv[1],'rb'))['Excludes']; "
      "print([(list(r.keys()), r['type'], html.unescape(r['text'])) for r in d['excludes']])\" " +
          test::shellQuoted((dir / "x.plist").string()),
      &status);
  EXPECT_EQ(status, 0);
  // The script lists the keys in the order of the document, so this also fixes "type" before
  // "text", as well as the order of the rules.
  EXPECT_EQ(out, "[(['type', 'text'], 1, 'a'), (['type', 'text'], 5, '^/x & <y>')]\n");
  set.clearExcludes();
  EXPECT_TRUE(set.bucketExcludes().empty());
}

}  // namespace
}  // namespace vog
