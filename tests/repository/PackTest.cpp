/*
 * Checks the bytes of packs and indexes from both the writing and the reading side. A PackBuilder
 * gathers objects and its commit stores a pack and an index in a MemoryDoze; the tests take those
 * bytes from the maps, sometimes damage them in place, and give them to PackIndex,
 * PackIndexGenerator, S3PIEInputStream or a builder seeded from the stored pack. Each test has its
 * own store, so its counters start at zero. Two tests also exchange files with a reference
 * program, which must write a pack before it can write that pack's index.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/io/IntegerIO.h"
#include "MemoryDoze.h"
#include "RecordsTestSupport.h"
#include "repository/PackBuilder.h"
#include "repository/PackIndex.h"
#include "repository/PackIndexGenerator.h"
#include "repository/S3PIEInputStream.h"
#include "support/ResultAssertions.h"

namespace vog::test {
namespace {

// Repeatable bytes for a seed i, wrapping at 256. As 31 is odd, seeds 0 to 255 differ in their
// first byte. Seeds 0 and 256 start alike, and the 300 objects of the reference test stay distinct
// there because their sizes are 1 and 63.
Bytes object(int i, std::size_t size) {
  Bytes b(size);
  for (std::size_t j = 0; j < size; ++j) b[j] = static_cast<std::uint8_t>(i * 31 + j * 7);
  return b;
}

TEST(PackTest, WorkedExampleLayout) {
  MemoryDoze doze;
  PackBuilder builder(doze, StorageType::S3, "blobs", false);
  // The first bytes 00 and ff are the two ends of the index's fanout table, so the counts checked
  // below change only at its last slot.
  const std::string low = "00" + std::string(38, '1'), high = "ff" + std::string(38, '2');
  builder.addData(bytesFromString("abc"), low);
  builder.addData(bytesFromString("defgh"), high);
  builder.addData(bytesFromString("ignored"), low);  // the same SHA-1 again keeps the first
  // 3 + 5 data bytes: record headers are not counted, nor are the 7 bytes of the repeated SHA-1.
  EXPECT_EQ(builder.size(), 8u);
  auto size = builder.containsObjectForSHA1(high);
  EXPECT_TRUE(size);
  EXPECT_EQ(size.value_or(99), 5u);
  size = builder.containsObjectForSHA1("ab" + std::string(38, '0'));
  EXPECT_FALSE(size);
  EXPECT_EQ(size.value_or(0), 0u);
  auto missing = builder.dataForSHA1("ab");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description(), "object not found for ab in pack builder");

  auto id = builder.commit();
  ASSERT_TRUE(id) << id.error().description();
  const Bytes& pack = doze.packs.at({*id, StorageType::S3});
  const Bytes& index = doze.indexes.at(*id);
  // A 16-byte header, a record of 10 + 3 bytes, one of 10 + 5, and a 20-byte trailer: 16 + 13 + 15
  // + 20 = 64.
  EXPECT_EQ(pack.size(), 64u);
  // 8 bytes, 256 fanout words of 4 bytes, two entries of 40 and a 20-byte trailer: 8 + 1024 + 80 +
  // 20 = 1132.
  EXPECT_EQ(index.size(), 1132u);
  // Slot i counts the objects whose first SHA-1 byte is at most i. Slots 0 to 254 see only the 00
  // object; slot 255 sees both and so holds the total.
  for (int i = 0; i < 255; ++i) EXPECT_EQ(IntegerIO::getUInt32(index.data() + 8 + 4 * i), 1u) << i;
  EXPECT_EQ(IntegerIO::getUInt32(index.data() + 8 + 4 * 255), 2u);
  auto entries = PackIndex(*id, index).packIndexEntries();
  VOG_ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], PackIndexEntry(*id, 16, 3, low));
  // An offset names the start of the record, not of its data: 16 + 13 = 29.
  EXPECT_EQ((*entries)[1], PackIndexEntry(*id, 29, 5, high));
  // The name hashes the whole stored pack, its trailer included.
  EXPECT_EQ(*SHA1Hash::hashData(pack), id->packSHA1());

  // sha1sum of the stored pack file names the pack.
  ScratchDir dir;
  writeFile(dir / "p.pack", pack);
  std::string sum = runCommand("sha1sum " + shellQuoted((dir / "p.pack").string()));
  EXPECT_EQ(sum.substr(0, 40), id->packSHA1());
}

TEST(PackTest, BuilderMatchesTheReferenceBothWays) {
  ScratchDir dir;
  json spec = {{"objects", json::array()}};
  MemoryDoze doze;
  PackBuilder builder(doze, StorageType::S3, "trees", false);
  for (int i = 0; i < 300; ++i) {
    Bytes b = object(i, static_cast<std::size_t>(1 + i % 97));
    spec["objects"].push_back({{"data", StringExtra::hexStringWithData(b)}});
    builder.addData(b, *SHA1Hash::hashData(b));
  }
  writeFile(dir / "spec.json", spec.dump());
  reference("write pack " + shellQuoted((dir / "spec.json").string()) + " " + shellQuoted((dir / "ref.pack").string()));
  reference("write index " + shellQuoted((dir / "ref.pack").string()) + " " +
            shellQuoted((dir / "ref.index").string()));

  auto id = builder.commit();
  VOG_ASSERT_OK(id);
  // Equal bytes here need the same record order on both sides, as well as the same layout and
  // trailer.
  EXPECT_EQ(doze.packs.at({*id, StorageType::S3}), readBytes(dir / "ref.pack"));
  EXPECT_EQ(doze.indexes.at(*id), readBytes(dir / "ref.index"));

  // Our index read by the reference, the reference's index read by us.
  writeFile(dir / "ours.index", doze.indexes.at(*id));
  json ref = referenceRead("index", dir / "ours.index");
  EXPECT_TRUE(ref["fanoutOK"].get<bool>());
  EXPECT_TRUE(ref["sorted"].get<bool>());
  EXPECT_EQ(ref["trailer"], "valid");
  auto entries = PackIndex(*id, readBytes(dir / "ref.index")).packIndexEntries();
  VOG_ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), ref["entries"].size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i].offset(), ref["entries"][i]["offset"].get<std::uint64_t>());
    EXPECT_EQ((*entries)[i].dataLength(), ref["entries"][i]["length"].get<std::uint64_t>());
    EXPECT_EQ((*entries)[i].objectSHA1(), ref["entries"][i]["sha1"].get<std::string>());
  }

  // A rebuilt index is the builder's without its trailer.
  const Bytes& pack = doze.packs.at({*id, StorageType::S3});
  auto rebuilt = PackIndexGenerator(*id, pack).indexData();
  VOG_ASSERT_OK(rebuilt);
  const Bytes& index = doze.indexes.at(*id);
  EXPECT_EQ(*rebuilt, Bytes(index.begin(), index.end() - 20));

  // Lookups by SHA-1 find every object and nothing else.
  PackIndex parsed(*id, index);
  for (const auto& e : *entries) EXPECT_EQ(parsed.entryForSHA1(e.objectSHA1()), e);
  EXPECT_FALSE(parsed.entryForSHA1(std::string(40, '0')));
}

TEST(PackTest, IndexRebuiltFromAnUnusualPackUsesRealOffsets) {
  // Objects out of order, with MIME types and names, and one duplicate: the
  // computed offsets of a builder pack would point at the wrong bytes here.
  ScratchDir dir;
  json spec = {{"sorted", false}, {"objects", json::array()}};
  for (int i : {5, 1, 9, 3}) {
    // The sizes are 15, 11, 19 and 13, so a record read at another's offset does not pass for the
    // right one.
    Bytes b = object(i, 10 + static_cast<std::size_t>(i));
    json o = {{"data", StringExtra::hexStringWithData(b)}};
    if (i == 1) o["mime"] = "application/octet-stream";
    // The name has four characters but five bytes in UTF-8; a length counted in characters would
    // shift the offsets of the records after it.
    if (i == 9) o["name"] = "n\xc3\xa4me";
    spec["objects"].push_back(o);
  }
  // Repeats the object made for 5, giving five records but four different SHA-1s.
  spec["objects"].push_back(spec["objects"][0]);
  writeFile(dir / "spec.json", spec.dump());
  reference("write pack " + shellQuoted((dir / "spec.json").string()) + " " + shellQuoted((dir / "odd.pack").string()));
  reference("write index " + shellQuoted((dir / "odd.pack").string()) + " " +
            shellQuoted((dir / "odd.index").string()));
  const Bytes pack = readBytes(dir / "odd.pack");
  // The id must be the true hash of the bytes, as it is for a pack that a builder stores.
  PackId id("blobs", *SHA1Hash::hashData(pack));
  auto rebuilt = PackIndexGenerator(id, pack).indexData();
  ASSERT_TRUE(rebuilt) << rebuilt.error().description();
  const Bytes refIndex = readBytes(dir / "odd.index");
  EXPECT_EQ(*rebuilt, Bytes(refIndex.begin(), refIndex.end() - 20));

  // Seeding from that pack without an index carries every object over intact.
  MemoryDoze doze;
  doze.packs[{id, StorageType::S3}] = pack;
  PackBuilder seeded(doze, StorageType::S3, "blobs", id, false);
  EXPECT_EQ(seeded.sha1s().size(), 4u);
  // Seeding found no index, made one from the pack and stored it.
  EXPECT_EQ(doze.putIndexes, 1);
  // Hashing each object again catches data cut from a wrong offset, which a count of objects would
  // miss.
  for (const auto& s : seeded.sha1s()) EXPECT_EQ(*SHA1Hash::hashData(*seeded.dataForSHA1(s)), s);
}

TEST(PackTest, SeededBuilderRewritesTheSamePackAndKeepsTheSource) {
  MemoryDoze doze;
  PackBuilder first(doze, StorageType::S3, "trees", false);
  for (int i = 0; i < 20; ++i) first.addData(object(i, 50), *SHA1Hash::hashData(object(i, 50)));
  PackId source = *first.commit();

  PackBuilder same(doze, StorageType::S3, "trees", source, false);
  // A seeded builder counts as modified before anything is added, so its commit writes a pack even
  // when the objects are unchanged.
  EXPECT_TRUE(same.isModified());
  EXPECT_EQ(same.size(), 20u * 50u);
  EXPECT_EQ(same.sourcePackId(), source);
  // The same objects give the same bytes and so the same id. The source is then the very pack just
  // written, and deleting it would lose every object.
  EXPECT_EQ(*same.commit(), source);
  EXPECT_EQ(doze.deletedPacks, 0);

  PackBuilder grown(doze, StorageType::S3, "trees", source, false);
  grown.addData(object(99, 5), *SHA1Hash::hashData(object(99, 5)));
  auto next = grown.commit();
  VOG_ASSERT_OK(next);
  EXPECT_NE(*next, source);
  // With one object more the id changes; the new pack holds all the old objects, so the source and
  // its index can go.
  EXPECT_EQ(doze.deletedPacks, 1);
  EXPECT_EQ(doze.deletedIndexes, 1);
  EXPECT_FALSE(doze.packs.contains({source, StorageType::S3}));
}

// An index that lists one object thousands of times seeds the builder with
// it once; reading and hashing each listing would take many seconds.
TEST(PackTest, SeedingReadsAnObjectListedManyTimesOnce) {
  MemoryDoze doze;
  PackBuilder first(doze, StorageType::S3, "trees", false);
  // 2 MiB. Read once for each of the 10,000 listings it would come to about 20 GB of hashing, far
  // beyond the time limit below.
  const Bytes big = object(1, 2 << 20);
  first.addData(big, *SHA1Hash::hashData(big));
  PackId source = *first.commit();
  Bytes& index = doze.indexes.at(source);
  // One object means one entry between header and trailer; the copy made next relies on that.
  ASSERT_EQ(index.size(), PackIndex::kHeaderLength + PackIndex::kEntryLength + 20);
  const Bytes entry(index.begin() + PackIndex::kHeaderLength, index.begin() + PackIndex::kHeaderLength + 40);
  constexpr std::uint32_t kCopies = 10000;
  Bytes repeated(index.begin(), index.begin() + PackIndex::kHeaderLength);
  for (std::size_t word = 0; word < 256; ++word) {
    // Fanout words below the object's first byte are 0 and stay so. The others hold 1 and become
    // 10,000, which keeps the running counts in step with the repeated entries.
    if (IntegerIO::getUInt32(repeated.data() + 8 + 4 * word) != 0) IntegerIO::putUInt32(kCopies, repeated.data() + 8 + 4 * word);
  }
  for (std::uint32_t i = 0; i < kCopies; ++i) repeated.insert(repeated.end(), entry.begin(), entry.end());
  repeated.insert(repeated.end(), 20, 0);
  // index refers to the map's own value, so this replaces the stored index that seeding will read.
  index = std::move(repeated);
  // Shows that the forged index still parses in full, so the seeding below really meets every
  // listing.
  ASSERT_EQ(PackIndex(source, index).packIndexEntries()->size(), kCopies);

  const auto start = std::chrono::steady_clock::now();
  PackBuilder seeded(doze, StorageType::S3, "trees", source, false);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(seeded.sourcePackId(), source);
  // The size of one copy, not of 10,000.
  EXPECT_EQ(seeded.size(), big.size());
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(PackTest, DamagedSourcesAreNeverDeleted) {
  MemoryDoze doze;
  PackBuilder first(doze, StorageType::S3, "trees", false);
  for (int i = 0; i < 3; ++i) first.addData(object(i, 30), *SHA1Hash::hashData(object(i, 30)));
  PackId source = *first.commit();

  // A flipped byte inside an object: the index no longer matches the bytes.
  Bytes& pack = doze.packs.at({source, StorageType::S3});
  // The first object's data starts at 16 + 10 = 26 and runs for 30 bytes, so byte 40 lies inside
  // it. The record still parses, and only the object's SHA-1 shows the damage.
  pack[40] ^= 0xFF;
  PackBuilder flipped(doze, StorageType::S3, "trees", source, false);
  // A failed seed leaves the builder empty and without a source, so the commit below has no pack
  // to replace.
  EXPECT_FALSE(flipped.isModified());
  EXPECT_EQ(flipped.size(), 0u);
  EXPECT_FALSE(flipped.sourcePackId());
  flipped.addData(object(7, 3), *SHA1Hash::hashData(object(7, 3)));
  VOG_ASSERT_OK(flipped.commit());
  EXPECT_TRUE(doze.packs.contains({source, StorageType::S3}));
  EXPECT_EQ(doze.deletedPacks, 0);

  // No index and none can be rebuilt: the pack stays.
  doze.indexes.erase(source);
  // The reference is still good after the commit above, since adding to a std::map moves no other
  // element. Cutting at 30 ends the pack inside its first object, so no index can be made from it.
  pack.resize(30);
  PackBuilder unindexable(doze, StorageType::S3, "trees", source, false);
  EXPECT_EQ(unindexable.size(), 0u);
  EXPECT_TRUE(doze.packs.contains({source, StorageType::S3}));
  EXPECT_EQ(doze.deletedPacks, 0);

  // A source of storage type 3 is not loaded and not deleted.
  doze.packs[{source, StorageType::S3Glacier}] = Bytes(10);
  PackBuilder cold(doze, StorageType::S3Glacier, "trees", source, false);
  EXPECT_FALSE(cold.sourcePackId());
  cold.addData(object(8, 3), *SHA1Hash::hashData(object(8, 3)));
  VOG_ASSERT_OK(cold.commit());
  EXPECT_EQ(doze.deletedPacks, 0);
}

TEST(PackTest, IndexAndPackErrors) {
  PackId id("s", std::string(40, 'a'));
  struct Case {
    std::size_t length;
    std::uint32_t count;
    std::string description;
  } cases[] = {
      {1071, 1, "pack index data length 1071 is smaller than size of pack_index"},
      {1072, 2, "pack index data length 1072 is smaller than size of pack_index + index_objects"},
      // 1032 + 40n needs 64 bits here.
      {2000, 0xFFFFFFFF, "pack index data length 2000 is smaller than size of pack_index + index_objects"},
  };
  for (const auto& c : cases) {
    Bytes index(c.length, 0);
    // The last fanout word, at 8 + 4 * 255 = 1028, holds the number of entries. With a count of 2
    // the index needs 1032 + 80 = 1112 bytes, so 1072 is too short. For 0xFFFFFFFF, 32-bit
    // arithmetic would wrap to 992 and let a length of 2000 pass.
    if (c.length >= 1032) IntegerIO::putUInt32(c.count, index.data() + 1028);
    auto r = PackIndex(id, index).packIndexEntries();
    ASSERT_FALSE(r) << c.length;
    EXPECT_EQ(r.error().domain(), "PackIndexErrorDomain");
    EXPECT_EQ(r.error().code(), -1);
    EXPECT_EQ(r.error().description(), c.description);
    // A lookup in an index that does not parse finds nothing; only packIndexEntries tells why.
    EXPECT_FALSE(PackIndex(id, index).entryForSHA1(std::string(40, 'a')));
  }

  MemoryDoze doze;
  PackBuilder b(doze, StorageType::S3, "s", false);
  b.addData(object(1, 3), *SHA1Hash::hashData(object(1, 3)));
  PackId good = *b.commit();
  Bytes v1 = doze.packs.at({good, StorageType::S3});
  // The version follows the four bytes of "PACK".
  IntegerIO::putUInt32(1, v1.data() + 4);
  auto gen = PackIndexGenerator(good, v1).indexData();
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().domain(), "PackIndexGeneratorErrorDomain");
  EXPECT_EQ(gen.error().description(), "failed to recreate index from pack " + good.description() +
                                           ": unknown pack version 1");
  // Copied from the version 1 pack, so both fields are wrong; the message expected shows that the
  // header word is checked before the version.
  Bytes notPack = v1;
  notPack[0] = 'X';
  EXPECT_NE(PackIndexGenerator(good, notPack).indexData().error().description().find("PACK header doesn't say 'PACK'"),
            std::string::npos);

  PackId v1Id("s", std::string(40, 'b'));
  doze.packs[{v1Id, StorageType::S3}] = v1;
  // The sequential reader needs no index: none is stored for this id, and the error is about the
  // pack itself.
  S3PIEInputStream pie(doze, {v1Id});
  auto r = pie.nextPackIndexEntry();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().domain(), "PackErrorDomain");
  EXPECT_EQ(r.error().description(), "invalid pack version");

  // Truncations and absurd lengths of packs fail cleanly.
  const Bytes& goodPack = doze.packs.at({good, StorageType::S3});
  // The pack is 16 + 13 + 20 = 49 bytes, so n runs from 0 to 28 and each cut falls in the header
  // or the record. At 29 the record would be whole and only the trailer gone, which this loop does
  // not test.
  for (std::size_t n = 0; n + 20 < goodPack.size(); ++n) {
    EXPECT_FALSE(PackIndexGenerator(good, std::span(goodPack).first(n)).indexData()) << n;
  }
  Bytes absurd = goodPack;
  // Byte 18 is the first record's length field, after the header and two flag bytes. The value is
  // about 140 TB, so the reader has to refuse it without trying to hold that much.
  IntegerIO::putUInt64(0x7FFFFFFFFFFFULL, absurd.data() + 18);
  EXPECT_FALSE(PackIndexGenerator(good, absurd).indexData());
  doze.packs[{good, StorageType::S3}] = absurd;
  S3PIEInputStream pie2(doze, {good});
  EXPECT_FALSE(pie2.nextPackIndexEntry());
}

TEST(PackTest, SequentialReaderGivesEveryObjectOfEveryPack) {
  MemoryDoze doze;
  std::set<PackId> ids;
  std::map<std::string, Bytes> all;
  for (int p = 0; p < 3; ++p) {
    PackBuilder b(doze, StorageType::S3, "blobs", false);
    for (int i = 0; i < 10; ++i) {
      // Sizes go from 1 to 4501 bytes, and the seeds of the three packs do not overlap, so all 30
      // objects differ.
      Bytes o = object(p * 100 + i, 1 + static_cast<std::size_t>(i) * 500);
      all[*SHA1Hash::hashData(o)] = o;
      b.addData(o, *SHA1Hash::hashData(o));
    }
    ids.insert(*b.commit());
  }
  PackId empty("blobs", std::string(40, 'e'));
  // A header of version 2 with a count of 0, and nothing after it. The reader must pass over such
  // a pack without an error and without taking it for the end of the set.
  Bytes emptyPack = {'P', 'A', 'C', 'K', 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  doze.packs[{empty, StorageType::S3}] = emptyPack;
  ids.insert(empty);

  S3PIEInputStream pie(doze, ids);
  std::size_t seen = 0;
  while (true) {
    auto item = pie.nextPackIndexEntry();
    ASSERT_TRUE(item) << item.error().description();
    // A result without an item is the end of the last pack; a failure is a separate outcome,
    // caught by the line above.
    if (!*item) break;
    const auto& [entry, data] = **item;
    ASSERT_TRUE(all.contains(entry.objectSHA1()));
    EXPECT_EQ(data, all[entry.objectSHA1()]);
    EXPECT_EQ(entry.dataLength(), data.size());
    // The offset is where the entry starts in its pack.
    const Bytes& pack = doze.packs.at({entry.packId(), StorageType::S3});
    // The data length stands two bytes into the record, after the flags for the absent MIME type
    // and name.
    EXPECT_EQ(IntegerIO::getUInt64(pack.data() + entry.offset() + 2), data.size());
    ++seen;
  }
  // The loop above shows that nothing foreign was read; this count shows that no object was left
  // out.
  EXPECT_EQ(seen, all.size());
}

}  // namespace
}  // namespace vog::test
