/*
 * Builds small directory trees in memory, turns them into bytes with toData, reads them back with
 * Tree::createWithData and compares the results. The helpers at the top supply keys, file nodes
 * and trees with fixed fields, so a test varies just the names, sizes or keys it is about. Damage
 * tests start from good bytes, change a length, a count or a byte, and look at the error that
 * comes back. Trees in older layouts are written by an external reference command into a scratch
 * folder. The node tests cover equality, stat matching and the byte layout of a single node.
 */
#include <gtest/gtest.h>

#include <random>

#include "groundwork/io/IntegerIO.h"
#include "repository/MutableNode.h"
#include "repository/MutableTree.h"
#include "repository/Tree.h"
#include "RecordsTestSupport.h"
#include "support/ResultAssertions.h"

namespace vog::test {
namespace {

// Repeats one character 40 times to make the SHA-1 text, so key('a') and key('b') differ
// throughout. The result is dereferenced unchecked, so the character must be a hex digit.
BlobKey key(char digit, bool compressed = false) {
  return *BlobKey::createWithSHA1(std::string(40, digit), StorageType::S3, true, compressed);
}

MutableNode fileNode(std::uint64_t size, char digit) {
  return MutableNode({key(digit, true)}, size, std::nullopt, 0, std::nullopt, 501, 20, 0100644, 10, 11, 0, 0, 99, 1, 0,
                     12, 13, 8, 4096, 0, 0, std::nullopt, std::nullopt, 0, 0, false);
}

// Inserts the children in the order of the vector, which lets a caller test insertion order by
// shuffling it. The 10 is the tree's own share of the aggregate size, which the size test below
// adds to its children's.
MutableTree treeWith(const std::vector<std::pair<std::string, Node>>& children) {
  MutableTree t(true, key('9', true), 10, false, std::nullopt, 501, 20, 040755, 1, 2, 0, 0, 0, 0, 5, 3, 0, 4, 5, 6, 7,
                8, 4096, {});
  for (const auto& [name, node] : children) t.setChildNode(node, name);
  return t;
}

TEST(TreeTest, SameChildrenInAnyOrderGiveIdenticalBytes) {
  std::vector<std::pair<std::string, Node>> children;
  // The names mix case, a space, a leading dot, non-ASCII UTF-8 and digits, where "10" and "9"
  // sort differently as text and as numbers. Sizes follow the byte length, so the accented name
  // gets 5, and a node attached to the wrong name can show up.
  for (std::string name : {"b", "a", "B", "a b", "\xc3\xa9t\xc3\xa9", "z", "A", "10", "9", ".hidden"}) {
    children.emplace_back(name, fileNode(name.size(), 'a'));
  }
  const Bytes first = treeWith(children).toData();
  // A fixed seed repeats the same shuffles from run to run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(children.begin(), children.end(), rng);
    MutableTree t = treeWith(children);
    // Missing children, too, come out in one order whatever order they came in.
    EXPECT_EQ(t.toData(), first) << round;
  }
  // Both trees take their children in the same order here, so the order of the missing children is
  // the one difference left.
  MutableTree m1 = treeWith(children), m2 = treeWith(children);
  for (std::string name : {"q", "c", "x"}) m1.setMissingChildNode(fileNode(1, 'c'), name);
  for (std::string name : {"x", "q", "c"}) m2.setMissingChildNode(fileNode(1, 'c'), name);
  EXPECT_EQ(m1.toData(), m2.toData());
  auto back = Tree::createWithData(m1.toData());
  VOG_ASSERT_OK(back);
  EXPECT_EQ(*back, static_cast<const Tree&>(m1));
}

// File names are bytes on Linux: a name that is not UTF-8 comes back unchanged.
TEST(TreeTest, ChildNamesThatAreNotUTF8RoundTrip) {
  // In Latin-1 0xE9 is a whole letter, but in UTF-8 it opens a three-byte sequence that ".tx"
  // cannot complete. 0xFF and 0xFE occur nowhere in valid UTF-8, and the 0x80 below is a
  // continuation byte with no lead byte.
  const std::string latin1 = "caf\xe9.txt", broken = "\xff\xfe";
  MutableTree t = treeWith({{latin1, fileNode(1, 'a')}, {broken, fileNode(2, 'b')}});
  t.setMissingChildNode(fileNode(3, 'c'), "gone\x80");
  auto back = Tree::createWithData(t.toData());
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(*back, static_cast<const Tree&>(t));
  EXPECT_EQ(back->toData(), t.toData());
}

TEST(TreeTest, MissingItemsAndAggregateSize) {
  MutableTree t = treeWith({{"f", fileNode(100, 'a')}, {"d", MutableNode(key('b'), false, 50)}});
  EXPECT_FALSE(t.containsMissingItems());
  EXPECT_EQ(t.aggregateUncompressedDataSize(), 10u + 100u + 50u);
  t.setMissingChildNode(fileNode(1000, 'c'), "gone");
  EXPECT_TRUE(t.containsMissingItems());
  // Still 10 + 100 + 50: the 1000 bytes of the missing child are not counted.
  EXPECT_EQ(t.aggregateUncompressedDataSize(), 160u);
  t.removeMissingChildNodeWithName("gone");
  EXPECT_FALSE(t.containsMissingItems());
  // The tree has no missing child of its own at this point. The true flag on the new subtree node
  // is enough to make the parent report missing items.
  t.setChildNode(MutableNode(key('d'), true, 0), "deeper");
  EXPECT_TRUE(t.containsMissingItems());

  // A copy keeps every child and field but no missing children, at version 18.
  t.setMissingChildNode(fileNode(1, 'c'), "gone");
  // The cast selects the constructor that takes a Tree. Without it the copy constructor of
  // MutableTree would be chosen and the test would cover something else.
  MutableTree copy(static_cast<const Tree&>(t));
  EXPECT_TRUE(copy.missingNodes().empty());
  EXPECT_EQ(copy.nodes(), t.nodes());
  EXPECT_EQ(copy.treeVersion(), 18);
  EXPECT_EQ(copy.xattrsBlobKey(), t.xattrsBlobKey());
}

TEST(TreeTest, CopyOfAnOlderTreeIsCurrent) {
  ScratchDir dir;
  writeFile(dir / "s.json", R"({"nodes": {"x": {"dataBlobKeys": []}}})");
  reference("write tree 11 " + shellQuoted((dir / "s.json").string()) + " " + shellQuoted((dir / "t.bin").string()));
  auto old = Tree::createWithData(readBytes(dir / "t.bin"));
  VOG_ASSERT_OK(old);
  EXPECT_EQ(old->treeVersion(), 11);
  MutableTree copy(*old);
  EXPECT_EQ(copy.treeVersion(), 18);
}

// A version outside the readable range and a header of the wrong form share code -3, so the
// description is what tells them apart: 13 is named as a version, while 009 and 000 are reported
// as bad headers.
TEST(TreeTest, HeadersOfUnreadableVersionsFail) {
  struct Case {
    std::string header;
    std::int64_t code;
    std::string description;
  } cases[] = {
      {"TreeV013", -3, "invalid Tree version 13"},
      {"TreeV009", -3, "invalid Tree header: TreeV009"},
      {"TreeV000", -3, "invalid Tree header: TreeV000"},
      {"CommitV0", -3, "invalid Tree header: CommitV0"},
      {"TreeVabc", -3, "invalid Tree header: TreeVabc"},
  };
  for (const auto& c : cases) {
    Bytes data = bytesFromString(c.header);
    // Zero padding to 400 bytes leaves plenty of data after the header, so the rejection comes
    // from the header and not from running out of input.
    data.resize(400, 0);
    auto t = Tree::createWithData(data);
    ASSERT_FALSE(t) << c.header;
    EXPECT_EQ(t.error().domain(), "TreeErrorDomain");
    EXPECT_EQ(t.error().code(), c.code);
    EXPECT_EQ(t.error().description(), c.description);
  }
  // Seven bytes are one short of a full header such as "TreeV018", which gives the short-data code
  // -4 instead of -3.
  auto shortHeader = Tree::createWithData(bytesFromString("TreeV01"));
  ASSERT_FALSE(shortHeader);
  EXPECT_EQ(shortHeader.error().code(), -4);
}

TEST(TreeTest, LaterVersionReadsInCurrentLayoutAndWritesBackCurrent) {
  MutableTree t = treeWith({{"f", fileNode(3, 'a')}});
  Bytes data = t.toData();
  // Bytes 5 to 7 hold the three version digits after "TreeV", so this turns 018 into 019 and
  // leaves the rest of the layout alone.
  data[5] = '0';
  data[6] = '1';
  data[7] = '9';
  auto v19 = Tree::createWithData(data);
  ASSERT_TRUE(v19) << v19.error().description();
  EXPECT_EQ(v19->treeVersion(), 19);
  // The version read is kept in the object but not written: the output equals the bytes from
  // before the digits were changed.
  EXPECT_EQ(v19->toData(), t.toData());
}

TEST(TreeTest, EveryTruncationFailsCleanly) {
  MutableTree t = treeWith({{"f", fileNode(3, 'a')}, {"d", MutableNode(key('b'), false, 50)}});
  t.setMissingChildNode(fileNode(1, 'c'), "gone");
  const Bytes data = t.toData();
  // Cuts run from empty input to one byte short of the whole. The tree has a file, a subtree and a
  // missing child, so cuts fall inside all three kinds of entry.
  for (std::size_t n = 0; n < data.size(); ++n) {
    auto r = Tree::createWithData(Bytes(data.begin(), data.begin() + static_cast<long>(n)));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().code(), -4) << n << " " << r.error().description();
  }
}

TEST(TreeTest, DamagedCountsAndKeysFailWithoutHugeAllocations) {
  MutableTree t = treeWith({{"f", fileNode(3, 'a')}});
  const Bytes good = t.toData();
  // Offsets of the two counts (the last 8 bytes of a childless tree) and of
  // the node's data-key count (after the name "f" and five Bools).
  const std::size_t missingCountAt = treeWith({}).toData().size() - 8;
  const std::size_t childCountAt = missingCountAt + 4;
  // Skips the 4-byte child count, the name (1 presence byte, 8 length bytes and 1 letter make 10)
  // and the five one-byte Bools. A longer name or a change of layout moves this offset.
  const std::size_t keyCountAt = childCountAt + 4 + 10 + 5;
  // These two checks prove that the computed offsets land on the counts. Otherwise the damage
  // below could hit other fields and the test would pass for the wrong reason.
  ASSERT_EQ(IntegerIO::getUInt32(good.data() + childCountAt), 1u);
  ASSERT_EQ(IntegerIO::getUInt32(good.data() + keyCountAt), 1u);

  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  } cases[] = {{"missing count", missingCountAt, 0xFFFFFFFF},
               {"child count", childCountAt, 0xFFFFFFFF},
               {"key count", keyCountAt, 0x7FFFFFFF}};
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the damage to one count at a time.
    Bytes bad = good;
    IntegerIO::putUInt32(c.value, bad.data() + c.at);
    auto r = Tree::createWithData(bad);
    EXPECT_FALSE(r) << c.what;
  }

  // A data key whose SHA-1 text is absent is an error, not a silent gap; so
  // is a SHA-1 that is not hex.
  Bytes absent = good;
  // The SHA-1 text follows the 4-byte key count: 1 presence byte, 8 length bytes and 40 hex
  // digits, 49 in all.
  std::size_t sha1At = keyCountAt + 4;
  ASSERT_EQ(absent[sha1At], 1);
  Bytes noKey;
  noKey.insert(noKey.end(), good.begin(), good.begin() + static_cast<long>(sha1At));
  noKey.push_back(0);  // absent String instead of the 49-byte SHA-1 text
  noKey.insert(noKey.end(), good.begin() + static_cast<long>(sha1At + 49), good.end());
  auto r = Tree::createWithData(noKey);
  ASSERT_FALSE(r);
  // The domain shows that the failure of the key itself reaches the caller.
  EXPECT_EQ(r.error().domain(), "BlobKeyErrorDomain");
  Bytes notHex = good;
  // Offset 9 is the first hex digit, just past the presence byte and the length.
  notHex[sha1At + 9] = 'g';
  auto r2 = Tree::createWithData(notHex);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().description().rfind("invalid hex string", 0), 0u);
}

TEST(TreeTest, RandomCorruptionNeverCrashes) {
  MutableTree t = treeWith({{"f", fileNode(3, 'a')}, {"d", MutableNode(key('b'), false, 50)}});
  const Bytes good = t.toData();
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    Bytes bad = good;
    // The mask lies between 1 and 255. It is never 0, so the chosen byte really changes in each
    // round.
    bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    auto r = Tree::createWithData(bad);
    // A changed byte may still give a readable tree, so success is not asserted either way. What
    // was read must also survive being written.
    if (r) (void)r->toData();
  }
}

TEST(NodeTest, OlderLayoutsReadAndWriteBackShorter) {
  ScratchDir dir;
  writeFile(dir / "s.json", R"({"nodes": {"f": {"dataBlobKeys": [{"sha1": "1111111111111111111111111111111111111111",
      "compressed": true}], "uncompressedDataSize": 5}}})");
  for (int v : {11, 12}) {
    reference("write tree " + std::to_string(v) + " " + shellQuoted((dir / "s.json").string()) + " " +
              shellQuoted((dir / "t.bin").string()));
    auto t = Tree::createWithData(readBytes(dir / "t.bin"));
    ASSERT_TRUE(t) << t.error().description();
    const Node* n = t->childNodeWithName("f");
    ASSERT_NE(n, nullptr);
    // The node carries the version of the tree it was read from, and writeToData below is called
    // on that older node.
    EXPECT_EQ(n->treeVersion(), v);
    EXPECT_FALSE(n->treeContainsMissingItems());
    // Version 11 has no compressed flags at all.
    EXPECT_EQ(n->dataBlobKeys().at(0).compressed(), v >= 12);
    Bytes old;
    n->writeToData(old);
    EXPECT_LT(old.size(), readBytes(dir / "t.bin").size());
  }
}

TEST(NodeTest, EqualityIgnoresHiddenExtensionAndMissingItems) {
  MutableNode a({key('a')}, 3, std::nullopt, 0, std::nullopt, 1, 2, 3, 4, 5, 6, 0, 8, 9, 0, 11, 12, 13, 14, 15, 16,
                std::string("TEXT"), std::nullopt, 17, 18, false);
  MutableNode hidden({key('a')}, 3, std::nullopt, 0, std::nullopt, 1, 2, 3, 4, 5, 6, 0, 8, 9, 0, 11, 12, 13, 14, 15, 16,
                     std::string("TEXT"), std::nullopt, 17, 18, true);
  EXPECT_EQ(a, hidden);
  // The two subtree nodes differ in their missing-items flag alone, and still compare equal.
  EXPECT_EQ(MutableNode(key('a'), true, 5), MutableNode(key('a'), false, 5));
  EXPECT_FALSE(a == MutableNode(key('b'), false, 3));
  MutableNode other({key('a')}, 3, std::nullopt, 0, std::nullopt, 1, 2, 3, 4, 5, 6, 0, 8, 9, 0, 11, 12, 13, 14, 15, 16,
                    std::string("TEXU"), std::nullopt, 17, 18, false);
  EXPECT_FALSE(a == other);
}

TEST(NodeTest, StatInitializerAndMatching) {
  struct stat st {};
  st.st_uid = 501;
  st.st_gid = 20;
  st.st_mode = 0100644;
  st.st_mtim = {100, 200};
  st.st_ctim = {300, 400};
  st.st_size = 77;
  st.st_dev = 12345;
  st.st_rdev = 6;
  // Wider than 32 bits on purpose: the node keeps the low half, 0x34567890, as the explicit values
  // below show.
  st.st_ino = 0x1234567890ULL;
  st.st_nlink = 2;
  st.st_blocks = 8;
  st.st_blksize = 4096;
  MutableNode fromStat({key('a')}, 77, std::nullopt, 0, std::nullopt, st, 0, 0, std::nullopt, std::nullopt, 0, 0,
                       false);
  MutableNode explicitValues({key('a')}, 77, std::nullopt, 0, std::nullopt, 501, 20, 0100644, 100, 200, 0, 0,
                             0x34567890, 2, 0, 300, 400, 8, 4096, 0, 0, std::nullopt, std::nullopt, 0, 0, false);
  EXPECT_EQ(fromStat, explicitValues);
  // The device number 12345 set above is not taken over from the stat.
  EXPECT_EQ(fromStat.st_dev(), 0);
  EXPECT_TRUE(fromStat.dataMatchesStat(st));
  EXPECT_TRUE(fromStat.ctimeMatchesStat(st));
  struct stat changed = st;
  changed.st_ctim.tv_sec = 301;
  EXPECT_TRUE(fromStat.dataMatchesStat(changed));
  EXPECT_FALSE(fromStat.ctimeMatchesStat(changed));
  // The earlier ctime change is still in place, but it did not affect the data match, so this one
  // nanosecond of mtime is what breaks it.
  changed.st_mtim.tv_nsec = 201;
  EXPECT_FALSE(fromStat.dataMatchesStat(changed));
}

TEST(NodeTest, EmptyFileNodeWritesNoKeysAndNotCompressed) {
  MutableNode empty({}, 0, std::nullopt, 0, std::nullopt, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::nullopt,
                    std::nullopt, 0, 0, false);
  Bytes b;
  empty.writeToData(b);
  EXPECT_EQ(b[2], 0);                                 // data keys compressed: NO
  EXPECT_EQ(IntegerIO::getUInt32(b.data() + 5), 0u);  // no keys
  // One flag byte speaks for the whole node's data keys, so keys that disagree on compression
  // cannot be written and the call throws.
  MutableNode mixed({key('a', true), key('b', false)}, 0, std::nullopt, 0, std::nullopt, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    0, 0, 0, 0, 0, 0, std::nullopt, std::nullopt, 0, 0, false);
  Bytes m;
  EXPECT_THROW(mixed.writeToData(m), std::logic_error);
  EXPECT_THROW((void)empty.treeBlobKey(), std::logic_error);
}

}  // namespace
}  // namespace vog::test

namespace vog::test {
namespace {

TEST(TreeTest, StatInitializerTakesTheDirectorysAttributes) {
  ScratchDir dir;
  struct stat st {};
  // The tree and the attributes are built from this one stat, so later changes to the folder
  // cannot upset the comparisons.
  ASSERT_EQ(lstat(dir.path().c_str(), &st), 0);
  auto attrs = FileAttributes::create(dir.path().string(), st);
  VOG_ASSERT_OK(attrs);
  MutableTree t(false, std::nullopt, 0, false, std::nullopt, st, *attrs, {});
  // On Linux struct stat has no creation time, so it has to come from the attributes.
  EXPECT_EQ(t.createTime_sec(), attrs->createTime_sec());
  EXPECT_EQ(t.createTime_nsec(), attrs->createTime_nsec());
  EXPECT_EQ(t.mode(), static_cast<std::int32_t>(st.st_mode));
  EXPECT_EQ(t.st_dev(), 0);
  EXPECT_EQ(t.st_ino(), static_cast<std::int32_t>(st.st_ino & 0xFFFFFFFFu));
  EXPECT_TRUE(t.ctimeMatchesStat(st));
  EXPECT_EQ(t.finderFlags(), 0);
}

}  // namespace
}  // namespace vog::test
