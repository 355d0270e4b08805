// The note that the cached object lists were read afresh while folders had
// no head: it vouches for its folders only while the list files are the ones
// it names (not removed, replaced or rewritten since, appends allowed), it is
// gone once taken, and a damaged note vouches for nothing. A note of the
// first form is still taken; one written now is not of that form.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/FreshListingNote.h"
#include "repository/LocalCacheFile.h"
#include "repository/StorageTestSupport.h"
#include "support/TestFiles.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderA = "A0000000-1111-2222-3333-444444444444";
constexpr const char* kFolderB = "B0000000-1111-2222-3333-444444444444";

TEST(FreshListingNoteTest, VouchesOnlyForTheListsItNamesAndOnlyOnce) {
  test::ScratchLibrary library;
  const fs::path computer = library.cache() / test::kTargetUUID / test::kComputerUUID;
  const fs::path standard = computer / "targetobjectset.dat";
  const fs::path glacier =
      library.cache() / test::kTargetUUID / "glacier" / test::kComputerUUID / "targetobjectset.dat";
  const std::set<std::string> folders = {kFolderA, kFolderB};
  const FreshListingNote both(test::kTargetUUID, test::kComputerUUID, {standard.string(), glacier.string()});
  const FreshListingNote standardOnly(test::kTargetUUID, test::kComputerUUID, {standard.string()});
  EXPECT_EQ(both.path(), (computer / "freshlisting.txt").string());

  auto replace = [](const fs::path& list) {
    fs::copy_file(list, list.string() + ".new");
    fs::rename(list.string() + ".new", list);
  };
  auto rewriteNote = [&](const std::function<void(std::string&)>& change) {
    std::string text = test::readText(both.path());
    change(text);
    test::writeFile(both.path(), text);
  };
  struct Case {
    const char* name;
    std::function<void()> after;  // what happens between the write and the take
    const FreshListingNote& reader;
    bool vouches;
  };
  const Case cases[] = {
      {"nothing", [] {}, both, true},
      {"appends to both lists",
       [&] {
         std::ofstream(standard, std::ios::app) << "more";
         std::ofstream(glacier, std::ios::app) << "more";
       },
       both, true},
      {"the standard list replaced by a copy", [&] { replace(standard); }, both, false},
      {"the Glacier list replaced by a copy", [&] { replace(glacier); }, both, false},
      {"the standard list removed", [&] { fs::remove(standard); }, both, false},
      {"the standard list removed and written again",
       [&] {
         fs::remove(standard);
         test::writeFile(standard, "list");
       },
       both, false},
      {"read for the standard list only", [] {}, standardOnly, false},
      {"another header", [&] { rewriteNote([](std::string& t) { t[0] = 'F'; }); }, both, false},
      {"the first form's header",
       [&] { rewriteNote([](std::string& t) { t.replace(0, t.find('\n'), "fresh listing 1"); }); }, both, true},
      {"a damaged list line", [&] { rewriteNote([](std::string& t) { t.replace(t.find("\nlist ") + 6, 1, "x"); }); },
       both, false},
      {"a damaged folder", [&] { rewriteNote([](std::string& t) { t.back() = ' '; }); }, both, false},
      {"a line of something else", [&] { rewriteNote([](std::string& t) { t += "more\n"; }); }, both, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library.cache());
    test::writeFile(standard, "list");
    test::writeFile(glacier, "glacier list");
    const auto lists = both.listIdentities();
    ASSERT_TRUE(lists.has_value());
    VOG_ASSERT_OK(both.write(*lists, folders));
    // Versions that took only the first form spared the listing to folders
    // being backed up: they must take this note for damaged.
    EXPECT_FALSE(test::readText(both.path()).starts_with("fresh listing 1\n"));
    c.after();
    auto vouched = c.reader.take();
    ASSERT_TRUE(vouched.has_value()) << vouched.error().description();
    EXPECT_EQ(*vouched, c.vouches ? folders : std::set<std::string>());
    EXPECT_FALSE(fs::exists(both.path()));
    auto again = both.take();
    VOG_ASSERT_OK(again);
    EXPECT_TRUE(again->empty());
  }

  // No list there: nothing to name.
  fs::remove(standard);
  EXPECT_FALSE(both.listIdentities().has_value());
  // Anything but a file in the note's place fails, naming it, and stays.
  ASSERT_EQ(::mkfifo(both.path().c_str(), 0600), 0);
  auto refused = both.take();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(LocalCacheFile::isNotARegularFileError(refused.error()));
  EXPECT_NE(refused.error().description().find(both.path() + " is not a regular file"), std::string::npos);
  EXPECT_TRUE(fs::is_fifo(both.path()));
}

}  // namespace
}  // namespace vog
