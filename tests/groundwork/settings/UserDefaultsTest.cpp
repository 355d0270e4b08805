/*
 * Exercises a settings store kept in a property-list file, working on a scratch path made anew for
 * each test. The cases go from typed values and file permissions, through conversions and a
 * damaged file, to a file rewritten by another process and reads that race with writes. What ties
 * them together is that an instance has to answer from the file's present content, so a change
 * made through a second instance or another program shows at the next read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "groundwork/settings/UserDefaults.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using test::runCommand;
using test::ScratchDir;

TEST(UserDefaultsTest, SetGetAndFileModes) {
  ScratchDir dir;
  std::string path = (dir / "vog" / "defaults.plist").string();
  UserDefaults d(path);
  // Nothing has been set yet, so the file is still missing: an integer falls back to 0, while a
  // string can say that it is absent.
  EXPECT_EQ(d.integerForKey("HTTPTimeoutSeconds"), 0);
  EXPECT_EQ(d.stringForKey("x"), std::nullopt);

  VOG_ASSERT_OK(d.setInteger(45, "HTTPTimeoutSeconds"));
  VOG_ASSERT_OK(d.setDouble(2.5, "ratio"));
  VOG_ASSERT_OK(d.setString("a & b", "name"));
  EXPECT_EQ(d.integerForKey("HTTPTimeoutSeconds"), 45);
  EXPECT_EQ(d.doubleForKey("ratio"), 2.5);
  EXPECT_EQ(d.stringForKey("name"), "a & b");

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the permission bits, so the match is exact and
  // any access for group or others fails it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir / "vog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A second instance over the same file sees the values; removal is saved.
  UserDefaults other(path);
  EXPECT_EQ(other.integerForKey("HTTPTimeoutSeconds"), 45);
  VOG_ASSERT_OK(other.removeObjectForKey("ratio"));
  // d has already read 2.5 for this key, so the removal made through other shows here only if d
  // does not answer from what it loaded before.
  EXPECT_FALSE(d.hasKey("ratio"));
  EXPECT_EQ(d.doubleForKey("ratio"), 0.0);
}

TEST(UserDefaultsTest, ConversionsAndDamagedFiles) {
  ScratchDir dir;
  std::string path = (dir / "defaults.plist").string();
  std::ofstream(path) << "<plist version=\"1.0\"><dict>"
                         "<key>r</key><real>30.7</real><key>s</key><string>120</string>"
                         "<key>i</key><integer>3</integer>"
                         "<key>t</key><true/></dict></plist>";
  UserDefaults d(path);
  // The real is cut, not rounded, so 30.7 gives 30.
  EXPECT_EQ(d.integerForKey("r"), 30);
  EXPECT_EQ(d.integerForKey("s"), 120);
  EXPECT_EQ(d.doubleForKey("i"), 3.0);
  EXPECT_EQ(d.integerForKey("t"), 1);
  EXPECT_EQ(d.stringForKey("i"), "3");

  // This is the path d has just read from, so the values of the good file must go too: i was 3 and
  // now gives 0.
  std::ofstream(path, std::ios::trunc) << "<plist><dict><key>broken";
  EXPECT_EQ(d.integerForKey("i"), 0);  // a damaged file reads as empty
  EXPECT_FALSE(d.hasKey("t"));
}

// The main application (here: python3's plistlib) may rewrite the file at
// any time; the next read sees it, and it reads what we write.
TEST(UserDefaultsTest, ChangesByAnotherWriterAreSeen) {
  ScratchDir dir;
  std::string path = (dir / "defaults.plist").string();
  UserDefaults d(path);
  VOG_ASSERT_OK(d.setInteger(10, "HTTPTimeoutSeconds"));
  VOG_ASSERT_OK(d.setString("kept", "other"));
  EXPECT_EQ(d.integerForKey("HTTPTimeoutSeconds"), 10);
  int status = -1;
  std::string out = runCommand(
      "/usr/bin/python3 -c \"import plistlib,sys; p=sys.argv[1]; d=plistlib.load(open(p,'rb')); "
      "assert d['HTTPTimeoutSeconds']==10, d; d['HTTPTimeoutSeconds']=77; "
      "plistlib.dump(d, open(p,'wb'))\" " +
          test::shellQuoted(path) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(d.integerForKey("HTTPTimeoutSeconds"), 77);
  VOG_ASSERT_OK(d.setString("mine", "flag"));  // keeps the other writer's change
  UserDefaults fresh(path);
  EXPECT_EQ(fresh.integerForKey("HTTPTimeoutSeconds"), 77);
  EXPECT_EQ(fresh.stringForKey("other"), "kept");
}

TEST(UserDefaultsTest, ConcurrentReadersAndWriter) {
  ScratchDir dir;
  UserDefaults d((dir / "defaults.plist").string());
  VOG_ASSERT_OK(d.setInteger(1, "n"));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto v = d.integerForKey("n");
        // The key holds 1 before the readers start and 2 to 50 afterwards, so a 0 would mean that
        // a reader met a missing or half-written file.
        if (v < 1 || v > 50) ++bad;
      }
    });
  }
  for (int i = 2; i <= 50; ++i) VOG_ASSERT_OK(d.setInteger(i, "n"));
  // The readers leave their loop only on this flag, so it has to be set before the joins, which
  // would otherwise never return.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(d.integerForKey("n"), 50);
}

}  // namespace
}  // namespace vog
