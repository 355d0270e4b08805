// Change calculation on real folders against snapshots of their previous
// state: each way a file can change (modification time, size, change time),
// the whole re-scan rules, skipped and vanished entries, links swapped in
// during the walk, byte file names, refusals, pauses and resuming. The
// to-do lists and "changeddirs.dat" are read back with python3 struct.
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "ChangeCalcTestSupport.h"
#include "engine/CommitCalculator.h"
#include "engine/InProgress.h"
#include "engine/RereadReason.h"
#include "engine/SettledData.h"
#include "repository/RecordsTestSupport.h"
#include "support/EveryFileReadAgain.h"
#include "support/MemoryTreeSource.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

using test::hexOf;

class CommitCalculatorTest : public ::testing::Test {
 public:
  void SetUp() override {
    root = (scratch / "folder").string();
    test::writeFile(scratch / "folder" / "a.txt", "aaaaa");
    test::writeFile(scratch / "folder" / "sub" / "b.txt", "bbbbbbb");
    test::writeFile(scratch / "folder" / "sub" / "deep" / "c.txt", "ccccccccccc");
    test::writeFile(scratch / "folder" / "other" / "d.txt", "dd");
    // Fixed times, so that a later touch -d is a real change.
    sh("find " + test::shellQuoted(root) + " -exec touch -h -d '2021-03-04 05:06:07.123456789' {} +");
    bucket = std::make_unique<test::FakeBucket>(root);
  }

  // A fresh start within one test: folder contents and times restored, no
  // saved state, new doubles.
  void reset() {
    SetUp();
    source = test::MemoryTreeSource();
    delegate = test::RecordingDelegate();
    std::filesystem::remove_all(scratch / "data");
  }

  void sh(const std::string& command) {
    int status = 0;
    test::runCommand(command, &status);
    ASSERT_EQ(status, 0) << command;
  }

  // A complete commit of the current state, as the previous backup.
  void snapshot(const test::MemoryTreeSource::TreeTransform& transform = {}) {
    oldTreeKey = source.snapshot(root, transform);
    oldCommit = makeCommit(*oldTreeKey, true, bucket->toXMLData());
    // The next change must get a change time after the snapshot's.
    ::usleep(10000);
  }

  // The previous walk started (its date) an hour from now unless a test
  // says otherwise: every file's times are well older, so its data counts
  // as settled when it was read.
  static Commit makeCommit(const BlobKey& tree, bool complete, std::optional<Bytes> xml,
                           std::optional<std::vector<CommitFailedFile>> failed = std::nullopt,
                           Date walkStart = Date::now().addingSeconds(3600)) {
    return Commit("me", "", std::nullopt, tree, "file://mac/folder", walkStart, std::move(failed), false, complete,
                  std::move(xml));
  }

  Result<void> calculate() {
    ToDoFileWriter main;
    VOG_EXPECT_OK(main.truncate());
    // The previous commit's tree is trusted as of its date, as if its walk
    // had started then.
    calculator = std::make_unique<CommitCalculator>(
        source, oldCommit, oldTreeKey, *bucket, delegate, main,
        SettledData(oldCommit ? std::optional<Date>(oldCommit->creationDate()) : std::nullopt));
    calculator->setClockForTesting([this] { return clock += calculatorClockStep; }, [this](double s) {
      sleeps.push_back(s);
      clock += s;
    });
    return calculator->calculate();
  }

  std::string bucketDir() const {
    return InProgress::bucketInProgressDir(bucket->target().targetUUID(), bucket->computerUUID(),
                                           bucket->bucketUUID());
  }
  std::string changedDirs() const { return test::pythonChangedDirs(bucketDir() + "/changeddirs.dat"); }
  std::string bucketToDo() const { return test::pythonToDoRecords(bucketDir() + "/todo.txt"); }
  std::string mainToDo() const { return test::pythonToDoRecords(ToDoFileWriter().path()); }
  std::string bucketReread() const { return test::pythonToDoRecords(bucketDir() + "/reread.txt"); }
  std::string mainReread() const { return test::pythonToDoRecords(ToDoFileWriter().rereadPath()); }
  // The sum of the sizes of a list's records, as the python readers print them.
  static std::uint64_t recordSizes(const std::string& records) {
    std::uint64_t sum = 0;
    std::istringstream lines(records);
    std::string hex;
    std::uint64_t size = 0;
    while (lines >> hex >> size) sum += size;
    return sum;
  }
  std::string p(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
  // Sorted lines of hex paths, as the python readers print them.
  std::string dirs(std::vector<std::string> rels) const {
    std::vector<std::string> hex;
    for (const auto& r : rels) hex.push_back(hexOf(p(r)));
    std::sort(hex.begin(), hex.end());
    std::string out;
    for (const auto& h : hex) out += h + "\n";
    return out.empty() ? "\n" : out;
  }
  std::string record(const std::string& rel, std::uint64_t size) const {
    return hexOf(p(rel)) + " " + std::to_string(size) + "\n";
  }
  std::int64_t statusTotal() const {
    auto d = DictNode::dictNodeWithContentsOfXMLFile(bucketDir() + "/statusV2.plist");
    return d ? d->longlongValueForKey("total") : -1;
  }

  test::ScratchDir scratch;
  test::ScopedUserLibrary library{scratch / "data"};
  std::string root;
  std::unique_ptr<test::FakeBucket> bucket;
  test::MemoryTreeSource source;
  test::RecordingDelegate delegate;
  std::optional<Commit> oldCommit;
  std::optional<BlobKey> oldTreeKey;
  std::unique_ptr<CommitCalculator> calculator;
  double clock = 100;
  double calculatorClockStep = 0;
  std::vector<double> sleeps;
};

TEST_F(CommitCalculatorTest, UnchangedFolderAddsAndMarksNothing) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  snapshot();
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(changedDirs(), "\n");
  EXPECT_EQ(delegate.totalAdded(), 0u);
  EXPECT_EQ(std::filesystem::file_size(bucketDir() + "/todo.txt"), 0u);
  EXPECT_EQ(std::filesystem::file_size(ToDoFileWriter().path()), 0u);
  EXPECT_EQ(statusTotal(), 0);
  ASSERT_EQ(delegate.statuses.size(), 1u);
  EXPECT_EQ(delegate.statuses[0].rfind("Estimating upload size to ", 0), 0u);
  EXPECT_EQ(delegate.statuses[0].substr(delegate.statuses[0].size() - 14), " for Documents");
  EXPECT_EQ(bucket->depth, 0);  // every entered directory was left
  EXPECT_EQ(bucket->entered.size(), 4u);
}

// Each way a file can differ from its node, in a directory two levels down.
TEST_F(CommitCalculatorTest, ModificationTimeSizeAndChangeTimeCases) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  struct Case {
    const char* name;
    const char* command;  // run in the folder
    std::uint64_t expectedSize;
  } cases[] = {
      {"mtime", "touch -d '2022-01-01 00:00:00' sub/deep/c.txt", 11},
      {"size, same mtime", "printf x >> sub/deep/c.txt && touch -d '2021-03-04 05:06:07.123456789' sub/deep/c.txt",
       12},
      {"ctime only (chmod)", "chmod 600 sub/deep/c.txt", 11},
      {"mtime in nanoseconds only", "touch -d '2021-03-04 05:06:07.123456780' sub/deep/c.txt", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    snapshot();
    sh("cd " + test::shellQuoted(root) + " && " + c.command);
    VOG_ASSERT_OK(calculate());
    EXPECT_EQ(changedDirs(), dirs({"", "sub", "sub/deep"}));
    EXPECT_EQ(delegate.added, std::vector<std::uint64_t>{c.expectedSize});
    EXPECT_EQ(bucketToDo(), record("sub/deep/c.txt", c.expectedSize));
    EXPECT_EQ(mainToDo(), bucketToDo());
    EXPECT_EQ(statusTotal(), static_cast<std::int64_t>(c.expectedSize));
  }
}

// A file whose change time is not older than the start of the walk that
// read it by more than the slack may have been read while a write was still
// copying: its data is counted and its folder marked, although size, mtime
// and ctime all match its node. SetUp's touch gave every file its ctime
// within a few milliseconds; the walk start is placed relative to c.txt's.
// The modification time plays no part: one in the future is trusted once
// the change time is settled, instead of being read by every backup.
TEST_F(CommitCalculatorTest, DataReadWhileItsFileMayStillHaveBeenWrittenCountsAsChanged) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  struct Case {
    const char* name;
    const char* command;  // run in the folder before the snapshot
    double walkStartAfterCtime;
    std::uint64_t counted;  // every file but c.txt is racy too where all count
  } cases[] = {
      {"settled long before the walk", nullptr, 60, 0},
      {"changed just outside the slack", nullptr, SettledData::kSlackSeconds + 1, 0},
      {"changed within the slack before the walk", nullptr, SettledData::kSlackSeconds - 1, 5 + 7 + 11 + 2},
      {"changed after the walk started", nullptr, -1, 5 + 7 + 11 + 2},
      {"mtime after the walk, ctime settled", "touch -d '2099-01-01 00:00:00' sub/deep/c.txt", 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.command) sh("cd " + test::shellQuoted(root) + " && " + c.command);
    struct stat st {};
    ASSERT_EQ(::lstat(p("sub/deep/c.txt").c_str(), &st), 0);
    const double ctime = static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) / 1e9;
    snapshot();
    oldCommit = makeCommit(*oldTreeKey, true, bucket->toXMLData(), std::nullopt,
                           Date::fromSeconds(ctime + c.walkStartAfterCtime));
    VOG_ASSERT_OK(calculate());
    EXPECT_EQ(delegate.totalAdded(), c.counted);
    // Nothing changed: what is read again is listed apart.
    EXPECT_EQ(bucketToDo(), "\n");
    EXPECT_EQ(mainToDo(), "\n");
    EXPECT_EQ(recordSizes(bucketReread()), c.counted);
    EXPECT_EQ(mainReread(), bucketReread());
    // And why, for the job's owner.
    EXPECT_EQ(calculator->filesReadAgain().bytes(), c.counted);
    if (c.counted != 0) {
      EXPECT_EQ(calculator->filesReadAgain().reasonsText(), "written just before the last backup");
    }
    if (c.counted == 0) {
      EXPECT_EQ(changedDirs(), "\n");
    } else {
      EXPECT_TRUE(calculator->changedDirsFile().containsChangedDir(p("sub/deep")));
    }
  }
}

TEST_F(CommitCalculatorTest, NewFileMarksItsDirectoryAndEveryAncestorAndCountsOnce) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  snapshot();
  test::writeFile(scratch / "folder" / "sub" / "deep" / "new.bin", "0123456789012345678");
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(changedDirs(), dirs({"", "sub", "sub/deep"}));
  EXPECT_EQ(delegate.added, std::vector<std::uint64_t>{19});
  EXPECT_EQ(bucketToDo(), record("sub/deep/new.bin", 19));
}

TEST_F(CommitCalculatorTest, OlderTreeVersionMarksButAddsNoBytes) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  // The previous backup stored sub/deep as a version-17 tree (made by the
  // python reference writer); times and sizes all match.
  snapshot([&](const std::string& path, const Tree& tree) -> Tree {
    if (path != p("sub/deep")) return tree;
    test::json j = test::treeJson(tree);
    test::setTreeVersions(j, 17);
    const auto in = scratch / "tree17.json";
    const auto out = scratch / "tree17.bin";
    test::writeFile(in, j.dump());
    test::reference("write tree 17 " + test::shellQuoted(in.string()) + " " + test::shellQuoted(out.string()));
    auto old = Tree::createWithData(test::readBytes(out));
    VOG_EXPECT_OK(old);
    EXPECT_EQ(old->treeVersion(), 17);
    return *old;
  });
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(changedDirs(), dirs({"", "sub", "sub/deep"}));
  EXPECT_EQ(delegate.totalAdded(), 0u);
  EXPECT_EQ(bucketToDo(), "\n");
}

TEST_F(CommitCalculatorTest, WholeRescanRules) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  struct Case {
    const char* name;
    std::function<void(CommitCalculatorTest&)> setup;
    std::uint64_t expectedBytes;
  } cases[] = {
      {"never backed up",
       [](CommitCalculatorTest& t) {
         t.oldCommit.reset();
         t.oldTreeKey.reset();
       },
       5 + 7 + 11 + 2},
      {"configuration changed",
       [](CommitCalculatorTest& t) { t.bucket->xml_ = Bytes{'<', 'y', '/', '>'}; }, 0},
      {"configuration missing from the commit",
       [](CommitCalculatorTest& t) { t.oldCommit = makeCommit(*t.oldTreeKey, true, std::nullopt); }, 0},
      {"checkpoint commit, one file changed",
       [](CommitCalculatorTest& t) {
         t.oldCommit = makeCommit(*t.oldTreeKey, false, t.bucket->toXMLData());
         t.sh("touch -d '2023-01-01' " + test::shellQuoted(t.p("a.txt")));
       },
       5},
      {"failed files", [](CommitCalculatorTest& t) {
         t.oldCommit = makeCommit(*t.oldTreeKey, true, t.bucket->toXMLData(),
                                  std::vector<CommitFailedFile>{CommitFailedFile("/x", "gone")});
       }, 0},
      {"obsolete commit version",
       [](CommitCalculatorTest& t) {
         test::json j = test::commitJson(*t.oldCommit);
         const auto in = t.scratch / "commit8.json";
         const auto out = t.scratch / "commit8.bin";
         test::writeFile(in, j.dump());
         test::reference("write commit 8 " + test::shellQuoted(in.string()) + " " + test::shellQuoted(out.string()));
         auto old = Commit::createWithData(test::readBytes(out));
         VOG_ASSERT_OK(old);
         ASSERT_EQ(old->commitVersion(), 8);
         ASSERT_EQ(old->bucketXMLData(), t.oldCommit->bucketXMLData());
         t.oldCommit = *old;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    snapshot();
    c.setup(*this);
    VOG_ASSERT_OK(calculate());
    EXPECT_EQ(changedDirs(), dirs({""}));
    EXPECT_EQ(delegate.totalAdded(), c.expectedBytes);
    EXPECT_EQ(statusTotal(), static_cast<std::int64_t>(c.expectedBytes));
  }
}

// A commit also lists the files it stored while another program could
// write them, and those it kept unread, so that they are read again even
// without this computer's settled record. They are no failures: the paths
// are untrusted, which marks their own folders, and a file that stays open
// for writing does not make every backup walk the whole folder.
TEST_F(CommitCalculatorTest, FilesStoredUntrustedAreNoReasonForAWholeRescan) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  const std::vector<CommitFailedFile> readAgain{RereadReason::storedEntry(p("a.txt"), RereadReason::kWriterSeen),
                                                RereadReason::storedEntry(p("sub"), RereadReason::kNotReached)};
  struct Case {
    const char* name;
    std::vector<CommitFailedFile> failed;
    bool rescan;
  } cases[] = {
      {"only files to read again", readAgain, false},
      {"and a file that failed", {readAgain[0], CommitFailedFile(p("b.txt"), "unreadable"), readAgain[1]}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    snapshot();
    oldCommit = makeCommit(*oldTreeKey, true, bucket->toXMLData(), c.failed);
    VOG_ASSERT_OK(calculate());
    EXPECT_EQ(changedDirs(), c.rescan ? dirs({""}) : "\n");
  }
}

TEST_F(CommitCalculatorTest, NeverBackedUpListsEveryFileInBothLists) {
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(changedDirs(), dirs({""}));
  std::vector<std::string> lines;
  std::string all = bucketToDo();
  for (const char* rel : {"a.txt", "sub/b.txt", "sub/deep/c.txt", "other/d.txt"}) {
    EXPECT_NE(all.find(hexOf(p(rel)) + " "), std::string::npos) << rel;
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4);
  EXPECT_EQ(mainToDo(), all);
}

TEST_F(CommitCalculatorTest, UnselectedFolderIsNotWalked) {
  bucket->excluded.insert(root);
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(bucket->entered.size(), 0u);
  EXPECT_EQ(delegate.totalAdded(), 0u);
  EXPECT_EQ(changedDirs(), dirs({""}));  // only the no-previous-commit rule marks it
  EXPECT_EQ(statusTotal(), 0);
}

TEST_F(CommitCalculatorTest, ExcludedEntriesAndTheUserLibraryAreNeverExamined) {
  // The user library (and the in-progress state in it) lives inside the folder.
  test::ScopedUserLibrary inside(scratch / "folder" / "home");
  test::writeFile(scratch / "folder" / "home" / "Vog" / "big.dat", std::string(1000, 'x'));
  test::writeFile(scratch / "folder" / "home" / "visible.txt", "vvv");
  bucket->excluded.insert(p("other"));
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(delegate.totalAdded(), 5u + 7 + 11 + 3);
  for (const auto& asked : bucket->asked) {
    EXPECT_EQ(asked.find(p("home/Vog")), std::string::npos) << asked;
    EXPECT_EQ(asked.find(p("other/")), std::string::npos) << asked;
  }
}

TEST_F(CommitCalculatorTest, VanishedEntryIsSkipped) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  snapshot();
  test::writeFile(scratch / "folder" / "sub" / "gone.txt", "123");
  bucket->onStateAsked = [&](const std::string& path) {
    if (path == p("sub/gone.txt")) std::filesystem::remove(path);
  };
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(delegate.totalAdded(), 0u);
  EXPECT_EQ(changedDirs(), dirs({"", "sub"}));  // sub's change time moved
}

TEST_F(CommitCalculatorTest, FolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  test::writeFile(scratch / "elsewhere" / "secret.txt", "must not be listed");
  bucket->onStateAsked = [&](const std::string& path) {
    if (path == p("sub")) {
      std::filesystem::rename(path, scratch / "sub.moved");
      std::filesystem::create_directory_symlink(scratch / "elsewhere", path);
    }
  };
  VOG_ASSERT_OK(calculate());
  const std::string all = bucketToDo();
  EXPECT_EQ(all.find(hexOf("secret")), std::string::npos);
  EXPECT_EQ(all.find(hexOf(p("sub/"))), std::string::npos);
  EXPECT_EQ(delegate.totalAdded(), 5u + 2);  // a.txt and other/d.txt only
}

TEST_F(CommitCalculatorTest, ByteFileNamesAreCarriedUnchanged) {
  const std::string name("r\xe9sum\xe9\xff.txt", 11);  // not UTF-8
  test::writeFile(std::filesystem::path(root) / "sub" / name, "1234");
  VOG_ASSERT_OK(calculate());
  EXPECT_NE(bucketToDo().find(hexOf(p("sub/" + name)) + " 4\n"), std::string::npos);
}

TEST_F(CommitCalculatorTest, OnlyRegularFilesAndFoldersCount) {
  sh("cd " + test::shellQuoted(root) + " && ln -s a.txt link && mkfifo fifo");
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(delegate.totalAdded(), 5u + 7 + 11 + 2);
}

TEST_F(CommitCalculatorTest, SingleItemFolder) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  const std::string file = p("a.txt");
  bucket = std::make_unique<test::FakeBucket>(file);
  oldTreeKey = source.snapshot(file);  // the item's node under "."
  oldCommit = makeCommit(*oldTreeKey, true, bucket->toXMLData());
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(changedDirs(), "\n");
  EXPECT_EQ(delegate.totalAdded(), 0u);

  sh("touch -d '2024-02-02' " + test::shellQuoted(file));
  delegate = test::RecordingDelegate();
  std::filesystem::remove_all(scratch / "data");
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(changedDirs(), hexOf(file) + "\n");
  EXPECT_EQ(delegate.added, std::vector<std::uint64_t>{5});
  EXPECT_EQ(std::filesystem::file_size(bucketDir() + "/todo.txt"), 0u);  // no record for a single item
}

TEST_F(CommitCalculatorTest, RefusedAdditionFinishesTheDirectoryThenFails) {
  for (const char* name : {"x1", "x2", "x3"}) test::writeFile(scratch / "flat" / name, "xyz");
  bucket = std::make_unique<test::FakeBucket>((scratch / "flat").string());
  delegate.refuseAdditionsFrom = 1;
  auto r = calculate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::AbortRequested);
  // Every file of the directory was still offered and listed.
  EXPECT_EQ(delegate.added, (std::vector<std::uint64_t>{3, 3, 3}));
  const std::string main = mainToDo();
  EXPECT_EQ(std::count(main.begin(), main.end(), '\n'), 3);
  EXPECT_FALSE(std::filesystem::exists(bucketDir()));
}

TEST_F(CommitCalculatorTest, RefusedStatusFailsAndRemovesTheFolderState) {
  delegate.refuseStatus = true;
  auto r = calculate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().domain(), "BackupWorkerErrorDomain");
  EXPECT_FALSE(std::filesystem::exists(bucketDir()));
}

// A failure two levels down still leaves every entered directory: the
// folder's stack of entered paths must be empty for the next walk.
TEST_F(CommitCalculatorTest, FailureDeepInTheWalkLeavesEveryEnteredDirectory) {
  test::writeFile(scratch / "folder" / "sub" / "deep" / "e.txt", "e");
  clock = 1000;
  calculatorClockStep = 10;  // every entry asks about a pause
  bucket->onStateAsked = [this](const std::string& path) {
    if (path.starts_with(p("sub/deep/"))) {
      delegate.pausedAnswers = 1;
      delegate.refuseStatus = true;
    }
  };
  auto r = calculate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().domain(), "BackupWorkerErrorDomain");
  EXPECT_GE(bucket->entered.size(), 3u);
  EXPECT_EQ(bucket->depth, 0);
}

// A folder whose entries cannot be examined (no search permission) does not
// end the estimate of the rest of the folder: the walk goes on, the folder
// counts as changed, and a new file elsewhere is still counted. Root may
// search any folder, so as root the walk runs with the file-system identity
// of an ordinary user (setfsuid: this thread only).
TEST_F(CommitCalculatorTest, AFolderWithoutSearchPermissionDoesNotEndTheEstimate) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  test::writeFile(scratch / "folder" / "locked" / "inside.txt", "inside");
  sh("chmod -R a+rwX " + test::shellQuoted(scratch.path().string()));
  snapshot();
  sh("chmod a-x " + test::shellQuoted(p("locked")));
  test::writeFile(scratch / "folder" / "other" / "new.txt", "0123456789");
  constexpr uid_t kNobody = 65534;
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    CacheOwnership::shared().setUID(kNobody, kNobody);
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
  }
  struct stat st {};
  const bool reachable = ::stat(p("other").c_str(), &st) == 0;
  auto r = reachable ? calculate() : Result<void>();
  if (asRoot) {
    ::setfsuid(0);
    ::setfsgid(0);
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
  }
  sh("chmod a+x " + test::shellQuoted(p("locked")));
  if (!reachable) GTEST_SKIP() << "the scratch folder is not reachable for an ordinary user";
  ASSERT_TRUE(r.has_value()) << r.error().description();
  EXPECT_EQ(delegate.totalAdded(), 10u);
  EXPECT_TRUE(calculator->changedDirsFile().containsChangedDir(p("locked")));
  EXPECT_TRUE(calculator->changedDirsFile().containsChangedDir(p("other")));
}

TEST_F(CommitCalculatorTest, FailuresOfTheFolderAndItsOldTree) {
  bucket = std::make_unique<test::FakeBucket>(p("missing"));
  auto r = calculate();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isErrorWithDomain(kUnixErrorDomain, ENOENT));
  EXPECT_EQ(r.error().description(), p("missing") + ": No such file or directory");

  // An old tree the destination does not hold (gone, or damaged) counts
  // as none: every file is counted as a first backup counts it.
  bucket = std::make_unique<test::FakeBucket>(root);
  oldTreeKey = source.newKey();  // not stored
  oldCommit = makeCommit(*oldTreeKey, true, bucket->toXMLData());
  r = calculate();
  ASSERT_TRUE(r.has_value()) << r.error().description();
  EXPECT_GT(delegate.totalAdded(), 0u);
}

// A folder deeper than the descriptor limit: the directory that cannot be
// opened counts as changed, and so does every ancestor, so that a changed
// file below it is never covered by its old subtree. The depth is what the
// scratch folder's path leaves room for (a path holds at most PATH_MAX
// bytes, and TMPDIR may be long), up to 2,000 levels, and always well past
// the lowered limit: once below the scratch folder, and once below a long
// folder that leaves room for little more than that, as a long TMPDIR does.
TEST_F(CommitCalculatorTest, DirectoryBeyondTheDescriptorLimitIsMarkedWithItsAncestors) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  constexpr rlim_t kLoweredLimit = 256;
  constexpr std::size_t kFewestLevels = kLoweredLimit + 64;
  constexpr std::size_t kMostLevels = 2000;
  const std::string fileName = "/f.txt";
  // "/a" a level, with the file's name below the deepest.
  const auto levelsBelow = [&](const std::string& folder) -> std::size_t {
    const std::size_t used = folder.size() + fileName.size() + 16;  // and a little to spare
    return used >= PATH_MAX ? 0 : std::min(kMostLevels, (PATH_MAX - used) / 2);
  };
  if (levelsBelow(root) < kFewestLevels) {
    GTEST_SKIP() << "the scratch folder's path (" << root.size() << " bytes) leaves room for " << levelsBelow(root)
                 << " levels below it, fewer than the " << kFewestLevels
                 << " past the lowered descriptor limit: a shorter TMPDIR tests this";
  }
  // A folder whose path leaves room for a few levels more than the fewest.
  const std::string folderName = "/folder";
  const std::size_t longest = PATH_MAX - 16 - fileName.size() - 2 * (kFewestLevels + 4) - folderName.size();
  std::string longFolder = (scratch / "long").string();
  while (longFolder.size() + 1 < longest) {
    longFolder += "/" + std::string(std::min<std::size_t>(200, longest - longFolder.size() - 1), 'l');
  }
  std::vector<std::string> roots = {root};
  if (levelsBelow(longFolder + folderName) >= kFewestLevels) roots.push_back(longFolder + folderName);
  for (const std::string& folder : roots) {
    SCOPED_TRACE(folder.size());
    if (folder != roots.front()) {
      root = folder;
      bucket = std::make_unique<test::FakeBucket>(root);
      source = test::MemoryTreeSource();
      delegate = test::RecordingDelegate();
      std::filesystem::remove_all(scratch / "data");
    }
    const std::size_t depth = levelsBelow(root);
    ASSERT_GE(depth, kFewestLevels);
    std::string rel;
    for (std::size_t i = 0; i < depth; ++i) rel += rel.empty() ? "a" : "/a";
    ASSERT_LT(p(rel + fileName).size(), std::size_t{PATH_MAX});
    sh("mkdir -p " + test::shellQuoted(p(rel)));
    std::ofstream(p(rel + fileName)) << "old";
    snapshot();
    std::ofstream(p(rel + fileName)) << "new contents";  // no directory's time changes

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    lowered.rlim_cur = kLoweredLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto r = calculate();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(r.has_value()) << r.error().description();
    EXPECT_EQ(bucket->depth, 0);

    const std::string marked = changedDirs();
    const auto lines = static_cast<std::size_t>(std::count(marked.begin(), marked.end(), '\n'));
    EXPECT_GT(lines, 100u);  // the unopened directory and each of its ancestors
    EXPECT_LT(lines, 300u);
    EXPECT_NE(marked.find(hexOf(p("")) + "\n"), std::string::npos);
    EXPECT_NE(marked.find(hexOf(p("a")) + "\n"), std::string::npos);
  }
}

TEST_F(CommitCalculatorTest, PauseIsReportedOnceAndAskedAtMostEveryTwoSeconds) {
  delegate.pausedAnswers = 2;
  VOG_ASSERT_OK(calculate());
  const std::string estimating = delegate.statuses.at(0);
  EXPECT_EQ(delegate.statuses, (std::vector<std::string>{estimating, "Paused by the user", estimating}));
  EXPECT_EQ(sleeps, (std::vector<double>{1.0, 1.0}));
  // Three questions for the pause, one more once the clock had moved two
  // seconds, none after: the clock stands still.
  EXPECT_EQ(delegate.pauseQuestions, 4);
}

TEST_F(CommitCalculatorTest, SavedCalculationIsTakenOver) {
  VOG_ASSERT_OK(calculate());
  const Bytes savedToDo = test::readBytes(bucketDir() + "/todo.txt");
  const Bytes savedDirs = test::readBytes(bucketDir() + "/changeddirs.dat");
  test::writeFile(scratch / "folder" / "later.txt", "not counted: the saved calculation stands");

  delegate = test::RecordingDelegate();
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(delegate.added, std::vector<std::uint64_t>{25});
  EXPECT_TRUE(delegate.statuses.empty());
  EXPECT_EQ(test::readBytes(ToDoFileWriter().path()), savedToDo);
  EXPECT_EQ(test::readBytes(bucketDir() + "/changeddirs.dat"), savedDirs);

  // An unreadable status file: calculated anew.
  test::writeFile(bucketDir() + "/statusV2.plist", "<plist>garbage");
  delegate = test::RecordingDelegate();
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(delegate.totalAdded(), 25u + 41);
  EXPECT_EQ(statusTotal(), 25 + 41);
}

TEST_F(CommitCalculatorTest, GlacierVaultFolderWithAMissingBlobIsMarked) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  bucket->storageType_ = StorageType::Glacier;
  snapshot();
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(changedDirs(), "\n");

  // Every data key of the snapshot is missing now: the first one found marks the folder.
  for (int i = 1; i < 40; ++i) {
    BlobKey::SHA1Bytes sha{};
    sha[19] = static_cast<std::uint8_t>(i);
    source.missingBlobs.insert(
        BlobKey(StorageType::S3, std::nullopt, 0, std::nullopt, sha, true, true).sha1());
  }
  std::filesystem::remove_all(bucketDir());
  VOG_ASSERT_OK(calculate());
  EXPECT_EQ(changedDirs(), dirs({""}));
  EXPECT_EQ(delegate.totalAdded(), 0u);
}

}  // namespace
}  // namespace vog
