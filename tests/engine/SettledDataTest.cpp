// What a previous backup's file data may be trusted as of: the change-time
// rule, the paths a walk carried over unread, the entries a checkpoint did
// not reach, the per-tree record in the cache (read back, of another tree,
// of the previous format, damaged, dated after now) and the fallback on the
// head's parent without a record.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ChangeCalcTestSupport.h"
#include "engine/SettledData.h"
#include "repository/MutableNode.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

constexpr std::int64_t kT = 1'760'000'000;  // seconds

struct stat statOf(std::int64_t size, std::int64_t mtime, std::int64_t ctime) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = size;
  st.st_mtim.tv_sec = mtime;
  st.st_ctim.tv_sec = ctime;
  return st;
}

Node fileNode(std::int64_t size, std::int64_t mtime, std::int64_t ctime) {
  return MutableNode({}, static_cast<std::uint64_t>(size), std::nullopt, 0, std::nullopt, statOf(size, mtime, ctime), 0,
                     0, std::nullopt, std::nullopt, 0, 0, false);
}

Date at(std::int64_t seconds) { return Date::fromMillis(seconds * 1000); }

BlobKey treeKey(char c) { return BlobKey::createWithSHA1(std::string(40, c), StorageType::S3, false, false).value(); }

Commit commitOf(const BlobKey& tree, bool complete, std::optional<std::vector<CommitFailedFile>> failed = {}) {
  return Commit("me", "", std::nullopt, tree, "file://mac/folder", at(kT + 1000), std::move(failed), false, complete,
                std::nullopt);
}

TEST(SettledDataTest, DataIsTakenOverOnSizeMtimeAndCtimeWithTheCtimeSettled) {
  const SettledData settled(at(kT));
  const std::int64_t settledCtime = kT - 10;
  struct Case {
    const char* name;
    struct stat disk;
    Node node;
    bool takenOver;
  } cases[] = {
      {"all equal, settled", statOf(5, kT - 100, settledCtime), fileNode(5, kT - 100, settledCtime), true},
      {"mtime in the future, ctime settled", statOf(5, kT + 1'000'000, settledCtime),
       fileNode(5, kT + 1'000'000, settledCtime), true},
      {"ctime within the slack", statOf(5, kT - 100, kT - 4), fileNode(5, kT - 100, kT - 4), false},
      {"ctime after the walk started", statOf(5, kT - 100, kT + 1), fileNode(5, kT - 100, kT + 1), false},
      {"rewritten at the same size, mtime set back", statOf(5, kT - 100, settledCtime + 5),
       fileNode(5, kT - 100, settledCtime), false},
      {"size differs", statOf(6, kT - 100, settledCtime), fileNode(5, kT - 100, settledCtime), false},
      {"mtime differs", statOf(5, kT - 99, settledCtime), fileNode(5, kT - 100, settledCtime), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settled.canTakeOverData(c.node, c.disk, "a/b.txt"), c.takenOver);
  }
  EXPECT_FALSE(SettledData().canTakeOverData(fileNode(5, 0, 0), statOf(5, 0, 0), "x")) << "no walk: no trust";
}

// A checkpoint that reached "m/n" (a folder: everything below it too) and
// carried "c.txt" and folder "q" over unread; the entries after "m/n" are
// the previous tree's, trusted as of the previous walk (kT - 1000).
TEST(SettledDataTest, ACheckpointAnswersForWhatItReachedAndNeverForWhatItCarriedUnread) {
  const SettledData previous(at(kT - 1000));
  const SettledData checkpoint = previous.afterWalk(at(kT), std::string("m/n"), {"c.txt", "q"});
  // Settled as of this walk, not as of the previous one.
  const Node recent = fileNode(1, kT - 500, kT - 500);
  const Node old = fileNode(1, kT - 5000, kT - 5000);
  struct Case {
    const char* path;
    bool recentTrusted;
    bool oldTrusted;
  } cases[] = {
      {"a.txt", true, true},      {"m", true, true},    {"m/a", true, true},     {"m/n", true, true},
      {"m/n/deeper", true, true}, {"m/o", false, true}, {"m-", false, true},     {"z", false, true},
      {"c.txt", false, false},    {"q", false, false},  {"q/r/s", false, false}, {"qq", false, true},
      {"c.txt2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(checkpoint.trusts(recent, c.path), c.recentTrusted);
    EXPECT_EQ(checkpoint.trusts(old, c.path), c.oldTrusted);
  }
  // The walk after it finishes what it carried, except "q", which failed again.
  const SettledData complete = checkpoint.afterWalk(at(kT + 100), std::nullopt, {"q"});
  EXPECT_TRUE(complete.trusts(recent, "z"));
  EXPECT_TRUE(complete.trusts(recent, "c.txt"));
  EXPECT_FALSE(complete.trusts(old, "q/r"));
  // A checkpoint after a checkpoint: what neither reached holds the oldest date.
  const SettledData second = checkpoint.afterWalk(at(kT + 100), std::string("b"), {});
  EXPECT_TRUE(second.trusts(fileNode(1, kT, kT), "a"));
  EXPECT_FALSE(second.trusts(recent, "c"));
  EXPECT_TRUE(second.trusts(old, "c"));
  EXPECT_FALSE(SettledData().afterWalk(at(kT), std::string("b"), {}).trusts(old, "c"));
  // A folder that is one file, carried unread.
  EXPECT_FALSE(previous.afterWalk(at(kT), std::nullopt, {""}).trusts(old, ""));
}

class SettledDataRecordTest : public ::testing::Test {
 protected:
  SettledData forHead(const std::optional<Commit>& head, std::optional<Date> parent = at(kT - 3000),
                      Date now = at(kT + 2000)) {
    auto settled = SettledData::forHead(
        bucket, head, [parent] { return parent; }, now);
    EXPECT_TRUE(settled.has_value()) << settled.error().description();
    return settled ? std::move(*settled) : SettledData();
  }
  void writeRecord(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  test::ScratchDir scratch;
  test::ScopedUserLibrary library{scratch / "data"};
  test::FakeBucket bucket{"/home/me/folder"};
  const Node between = fileNode(1, kT - 2000, kT - 2000);  // after the parent, before the walk
  const Node older = fileNode(1, kT - 4000, kT - 4000);    // before the parent
};

TEST_F(SettledDataRecordTest, TheRecordOfTheHeadsTreeIsReadBackAndOthersFallBack) {
  const BlobKey tree = treeKey('a');
  const std::string strange = "odd%name\nwith a line end";
  SettledData(at(kT - 1000)).afterWalk(at(kT), std::string("m"), {"c.txt", strange}).record(bucket, tree);
  const SettledData read = forHead(commitOf(tree, false));
  EXPECT_TRUE(read.trusts(fileNode(1, kT - 500, kT - 500), "a"));
  EXPECT_FALSE(read.trusts(fileNode(1, kT - 500, kT - 500), "n"));
  EXPECT_TRUE(read.trusts(between, "n"));
  EXPECT_FALSE(read.trusts(between, "c.txt"));
  EXPECT_EQ(read.untrusted(), (SettledData::PathSet{"c.txt", strange}));

  // Another tree's record, a record dated after now (a clock set back), or
  // a damaged one: a complete head falls back on its parent's date and its
  // failed files; a checkpoint, or a first commit, is trusted for nothing.
  const std::vector<CommitFailedFile> failed{CommitFailedFile("/home/me/folder/sub/f", "unreadable")};
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"another tree's record", [&] { SettledData(at(kT)).record(bucket, treeKey('b')); }},
      {"dated after now", [&] { SettledData(at(kT + 5000)).record(bucket, tree); }},
      {"cut short",
       [&] {
         const std::string text = SettledData(at(kT)).recordText(tree);
         writeRecord(SettledData::recordPath(bucket), text.substr(0, text.size() - 1));
       }},
      {"an unknown line",
       [&] { writeRecord(SettledData::recordPath(bucket), SettledData(at(kT)).recordText(tree) + "more 1\n"); }},
      {"no record", [&] { std::filesystem::remove(SettledData::recordPath(bucket)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const SettledData complete = forHead(commitOf(tree, true, failed));
    EXPECT_FALSE(complete.trusts(between, "x"));
    EXPECT_TRUE(complete.trusts(older, "x"));
    EXPECT_FALSE(complete.trusts(older, "sub/f"));
    EXPECT_TRUE(complete.trusts(older, "sub/g"));
    EXPECT_FALSE(forHead(commitOf(tree, false)).trusts(older, "x"));
    EXPECT_FALSE(forHead(commitOf(tree, true), std::nullopt).trusts(older, "x"));
  }
  // A failed file outside the folder's path (the folder moved): nothing.
  EXPECT_FALSE(forHead(commitOf(tree, true, std::vector<CommitFailedFile>{CommitFailedFile("/elsewhere/f", "x")}))
                   .trusts(older, "x"));
}

// Why a file is not trusted: the path (or a folder above it) left untrusted
// by the walk that read it, with the reason its commit lists, else the
// change time too close to the walk's start, else no date at all. The
// commit says why whether or not this computer kept the record.
TEST_F(SettledDataRecordTest, WhyAFileIsNotTrustedComesFromTheHeadsCommitWithOrWithoutTheRecord) {
  const BlobKey tree = treeKey('a');
  const std::vector<CommitFailedFile> listed{
      RereadReason::storedEntry("/home/me/folder/w.db", RereadReason::kWriterSeen),
      RereadReason::storedEntry("/home/me/folder/gone", RereadReason::kNotReached),
      CommitFailedFile("/home/me/folder/h.txt", RereadReason::heldMessage("/home/me/folder/h.txt")),
      CommitFailedFile("/home/me/folder/f.txt", "failed to open /home/me/folder/f.txt: Permission denied"),
  };
  const Node justBefore = fileNode(1, kT - 3002, kT - 3002);  // within the slack of the parent's date
  using R = RereadReason;
  struct Row {
    std::string path;
    Node node;
    std::optional<R::Kind> withRecord;
    std::optional<R::Kind> withoutRecord;
  } rows[] = {
      {"w.db", older, R::kWriterSeen, R::kWriterSeen},
      {"gone/below/x", older, R::kNotReached, R::kNotReached},
      {"h.txt", older, R::kHeld, R::kHeld},
      {"f.txt", older, R::kFailed, R::kFailed},
      // Untrusted by the record alone (a record of the previous version).
      {"u.txt", older, R::kNotKnownSettled, std::nullopt},
      {"other", older, std::nullopt, std::nullopt},
      {"fresh", fileNode(1, kT - 2, kT - 2), R::kWrittenJustBefore, R::kWrittenJustBefore},
      {"parent's", justBefore, std::nullopt, R::kWrittenJustBefore},
  };
  SettledData(at(kT - 1000))
      .afterWalk(at(kT), std::nullopt, {"w.db", "gone", "h.txt", "f.txt", "u.txt"})
      .record(bucket, tree);
  const SettledData recorded = forHead(commitOf(tree, true, listed));
  std::filesystem::remove(SettledData::recordPath(bucket));
  const SettledData fallback = forHead(commitOf(tree, true, listed));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(recorded.whyNotTrusted(row.node, row.path), row.withRecord);
    EXPECT_EQ(fallback.whyNotTrusted(row.node, row.path), row.withoutRecord);
  }
  // A checkpoint without its record: no date to trust anything as of.
  EXPECT_EQ(forHead(commitOf(tree, false, listed)).whyNotTrusted(older, "other"), R::kNotKnownSettled);
}

// The record is kept before the head moves. Where the walk that read a file
// clean could not move the head (its head write failed, it was killed after
// the record), the record of the same tree trusts what the head still lists
// as stored untrusted: that stays untrusted, for the reason the head gives,
// until a head no longer lists it. A failure the record trusts stays
// trusted: the data kept for it was settled.
TEST_F(SettledDataRecordTest, WhatTheHeadListsAsStoredUntrustedStaysSoWhereTheRecordOfItsTreeTrustsIt) {
  const BlobKey tree = treeKey('a');
  SettledData(at(kT - 1000)).afterWalk(at(kT), std::nullopt, {"kept"}).record(bucket, tree);
  const std::vector<CommitFailedFile> listed{
      RereadReason::storedEntry("/home/me/folder/w.db", RereadReason::kWriterSeen),
      RereadReason::storedEntry("/home/me/folder/sub/gone", RereadReason::kNotReached),
      RereadReason::storedEntry("/home/me/folder/kept", RereadReason::kNotReached),
      CommitFailedFile("/home/me/folder/f.txt", "failed to open /home/me/folder/f.txt: Permission denied"),
      RereadReason::storedEntry("/elsewhere/w.db", RereadReason::kWriterSeen),
  };
  const SettledData read = forHead(commitOf(tree, true, listed));
  EXPECT_EQ(read.whyNotTrusted(older, "w.db"), RereadReason::kWriterSeen);
  EXPECT_EQ(read.whyNotTrusted(older, "sub/gone/x"), RereadReason::kNotReached);
  EXPECT_EQ(read.whyNotTrusted(older, "kept"), RereadReason::kNotReached);
  EXPECT_EQ(read.whyNotTrusted(older, "f.txt"), std::nullopt);
  EXPECT_EQ(read.whyNotTrusted(older, "other"), std::nullopt);
  EXPECT_EQ(read.untrusted(), (SettledData::PathSet{"kept", "sub/gone", "w.db"}));
  // A head that lists nothing keeps what the record says.
  EXPECT_EQ(forHead(commitOf(tree, true)).untrusted(), (SettledData::PathSet{"kept"}));
}

// The previous version kept "<tree> <walk start>" per folder and believed
// it for the whole tree. This version neither reads it nor leaves it for
// that version to find after a walk of its own.
TEST_F(SettledDataRecordTest, ThePreviousVersionsRecordIsNeitherBelievedNorLeftBehind) {
  const BlobKey tree = treeKey('a');
  const std::string recordPath = SettledData::recordPath(bucket);
  const std::string previousPath = recordPath.substr(0, recordPath.size() - 3);
  ASSERT_EQ(previousPath + ".v2", recordPath);
  writeRecord(previousPath, fmt::format("{} {}\n", tree.sha1(), (kT + 1000) * 1000));
  EXPECT_FALSE(forHead(commitOf(tree, true)).trusts(between, "x"));
  // The new record is a different file, and one the previous reader cannot
  // take for its own: its first word is not a tree.
  SettledData(at(kT)).record(bucket, tree);
  EXPECT_FALSE(std::filesystem::exists(previousPath));
  std::ifstream in(recordPath);
  std::string firstWord;
  in >> firstWord;
  EXPECT_NE(firstWord, tree.sha1());
}

}  // namespace
}  // namespace vog
