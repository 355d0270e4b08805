// The object set's cache file against python3 struct as an independent
// reader and writer, and the loads a damaged file must survive. The
// destination half (listing, removal) is in StorageS3Test.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "destinations/TargetConnection.h"
#include "repository/TargetObjectSet.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Log.h"
#include "repository/VogSalt.h"
#include "support/LocalTargetConnection.h"
#include "support/ResultAssertions.h"
#include "StorageTestSupport.h"

namespace vog {
namespace {

using test::kComputerUUID;

// Writes or reads "targetobjectset.dat" as the format says, with struct only.
constexpr const char* kPythonFormat = R"PY(
import struct, sys, json
def s(v):
    if v is None: return b'\x00'
    b = v.encode()
    return b'\x01' + struct.pack('>Q', len(b)) + b
def rd_s(f):
    flag = f.read(1)
    if flag == b'\x00': return None
    n, = struct.unpack('>Q', f.read(8)); return f.read(n).decode()
mode, path = sys.argv[1], sys.argv[2]
if mode == 'write':
    recs = json.loads(sys.argv[3])
    with open(path, 'wb') as f:
        f.write(struct.pack('>II', 0xDEAD, int(sys.argv[4]) if len(sys.argv) > 4 else 5))
        for sha1, p, ms, size, sc, item in recs:
            f.write(s(sha1) + s(p) + b'\x01' + struct.pack('>q', ms) + struct.pack('>q', size) + s(sc) + s(item))
else:
    out = {}
    with open(path, 'rb') as f:
        sig, ver = struct.unpack('>II', f.read(8))
        assert sig == 0xDEAD and ver == 5, (sig, ver)
        while f.peek(1):
            sha1 = rd_s(f); p = rd_s(f)
            assert f.read(1) == b'\x01'
            ms, = struct.unpack('>q', f.read(8)); size, = struct.unpack('>q', f.read(8))
            out[sha1] = [p, ms, size, rd_s(f), rd_s(f)]
    print(json.dumps(out, sort_keys=True))
)PY";

class TargetObjectSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No destination here: a load that falls back to listing fails visibly.
    Target::setConnectionMakerForTesting([](const Target&) -> Result<std::unique_ptr<TargetConnection>> {
      return fail("TestErrorDomain", -99, "no destination in this test");
    });
  }
  void TearDown() override { Target::setConnectionMakerForTesting({}); }

  std::string cacheFile(std::uint32_t storageType) const {
    return (library.cache() / test::kTargetUUID / (storageType == 3 ? "glacier" : "") / kComputerUUID /
            "targetobjectset.dat")
        .lexically_normal()
        .string();
  }
  void pythonWrite(std::uint32_t storageType, const std::string& records, int version = 5) {
    std::filesystem::create_directories(std::filesystem::path(cacheFile(storageType)).parent_path());
    int status = 0;
    auto out = test::runPython(
        kPythonFormat,
        "write " + test::shellQuoted(cacheFile(storageType)) + " '" + records + "' " + std::to_string(version),
        &status);
    ASSERT_EQ(status, 0) << out;
  }
  std::string pythonRead(std::uint32_t storageType) {
    int status = 0;
    auto out = test::runPython(kPythonFormat, "read " + test::shellQuoted(cacheFile(storageType)), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  Result<std::unique_ptr<TargetObjectSet>> load(std::uint32_t storageType = 1) {
    return TargetObjectSet::create(target, static_cast<StorageType>(storageType), kComputerUUID, false, nullptr);
  }

  test::ScratchLibrary library;
  Target target = test::makeTarget("http://127.0.0.1:9/bucket");
  const std::string a = std::string(40, 'a');
  const std::string b = std::string(40, 'b');
};

TEST_F(TargetObjectSetTest, ReadsWhatPythonWritesAndPythonReadsWhatItAppends) {
  // "AAAA" is no SHA-1: the record is skipped, the others load.
  pythonWrite(1, R"([["AAAA","/bucket/x/objects/AAAA",1000,7,"STANDARD",null],)"
                 R"([")" + a + R"(","/bucket/x/objects/)" + a + R"(",2000,10,"STANDARD",null],)"
                 R"([")" + b + R"(","/bucket/x/objects/odd-name",3000,20,"GLACIER","item-1"],)"
                 R"([")" + a + R"(","/bucket/x/objects/)" + a + R"(",4000,11,"STANDARD",null]])");
  auto set = load();
  ASSERT_TRUE(set.has_value()) << set.error().localizedDescription();
  auto& s = **set;
  EXPECT_EQ(s.count(), 2u);
  auto size = s.containsSHA1(a);
  EXPECT_TRUE(size);
  EXPECT_EQ(size.value_or(0), 11u);  // the later record wins
  EXPECT_EQ(s.totalSize(), 11u + 20u);
  auto odd = s.objectForSHA1(b);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd, ObjectMetadata("/bucket/x/objects/odd-name", Date::fromMillis(3000), 20, "GLACIER", "item-1"));
  EXPECT_FALSE(s.containsSHA1("AAAA"));
  EXPECT_FALSE(s.containsSHA1(std::string(40, 'c')));
  const std::string c(40, 'c');
  EXPECT_EQ(s.blobSizeForSHA1s(std::vector<std::string>{a, c}), 11u);

  s.add(ObjectMetadata("/bucket/x/objects/" + c, Date::fromMillis(5000), 30, "STANDARD"), c);
  s.add(ObjectMetadata("/bucket/x/objects/" + a, Date::fromMillis(6000), 12, "STANDARD"), a);
  const std::string read = pythonRead(1);
  EXPECT_NE(read.find("\"" + c + "\": [\"/bucket/x/objects/" + c + "\", 5000, 30, \"STANDARD\", null]"),
            std::string::npos)
      << read;
  EXPECT_NE(read.find("\"" + a + "\": [\"/bucket/x/objects/" + a + "\", 6000, 12,"), std::string::npos) << read;
  EXPECT_NE(read.find("\"item-1\""), std::string::npos) << read;

  // A second load sees the appended records too.
  set->reset();
  auto again = load();
  VOG_ASSERT_OK(again);
  EXPECT_EQ((*again)->count(), 3u);
  size = (*again)->containsSHA1(a);
  EXPECT_TRUE(size);
  EXPECT_EQ(size.value_or(0), 12u);
}

TEST_F(TargetObjectSetTest, DamagedFilesEitherEndTheListOrAreRefusedAndRemoved) {
  // Record bytes of one object as python writes it: String SHA-1 (49 bytes),
  // String path, Date, size, String storage class, absent item id.
  const std::string records = R"([[")" + a + R"(","/b/x/objects/)" + a + R"(",1,5,"STANDARD",null],)" +
                              R"([")" + b + R"(","/b/x/objects/)" + b + R"(",2,6,"STANDARD",null]])";
  pythonWrite(1, records);
  const auto full = std::filesystem::file_size(cacheFile(1));
  const auto one = (full - 8) / 2;
  struct Case {
    std::uint64_t length;
    bool loads;
    std::size_t count;
  };
  const Case cases[] = {
      {8, true, 0},                   // the header alone
      {8 + one, true, 1},             // cut at a record boundary
      {8 + one + 1, true, 1},         // inside the SHA-1's flag... length
      {8 + one + 30, true, 1},        // inside the SHA-1 text
      {8 + one + 49, false, 0},       // at the start of the object record
      {8 + one + 60, false, 0},       // inside the object record
      {full - 1, false, 0},           // inside the last item id flag
  };
  for (const Case& c : cases) {
    pythonWrite(1, records);
    ASSERT_EQ(::truncate(cacheFile(1).c_str(), static_cast<off_t>(c.length)), 0);
    auto set = load();
    EXPECT_EQ(set.has_value(), c.loads) << c.length;
    if (set) {
      EXPECT_EQ((*set)->count(), c.count) << c.length;
    } else {
      EXPECT_EQ(set.error().code(), -99);  // it went on to list the destination
      EXPECT_FALSE(std::filesystem::exists(cacheFile(1))) << "a refused file is removed";
    }
  }

  for (int version : {4, 6}) {
    pythonWrite(1, records, version);
    auto refused = load();
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(std::filesystem::exists(cacheFile(1)));
  }
  std::filesystem::create_directories(std::filesystem::path(cacheFile(1)).parent_path());
  std::ofstream(cacheFile(1)) << "not a cache file at all";
  EXPECT_FALSE(load().has_value());

  // An absurd length in a SHA-1 String refuses the file rather than reserving memory.
  std::ofstream(cacheFile(1), std::ios::binary)
      << std::string("\0\0\xde\xad\0\0\0\x05\x01\xff\xff\xff\xff\xff\xff\xff\xff", 17);
  EXPECT_FALSE(load().has_value());
}

TEST_F(TargetObjectSetTest, StorageTypesHaveTheirOwnFilesAndOthersAreRefused) {
  pythonWrite(3, R"([[")" + a + R"(","/b/glacier/x/objects/)" + a + R"(",1,5,"GLACIER",null]])");
  EXPECT_NE(cacheFile(3).find("/glacier/" + std::string(kComputerUUID) + "/"), std::string::npos);
  auto glacier = load(3);
  VOG_ASSERT_OK(glacier);
  EXPECT_TRUE((*glacier)->containsSHA1(a));
  EXPECT_EQ((*glacier)->cachePath(), cacheFile(3));
  EXPECT_FALSE(load(1).has_value());  // no type-1 file: it would list the destination
  auto invalid = load(2);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().localizedDescription(), "invalid storage type 2");
}

TEST_F(TargetObjectSetTest, RemovingNothingTouchesNeitherDestinationNorFile) {
  pythonWrite(1, R"([[")" + a + R"(","/b/x/objects/)" + a + R"(",1,5,"STANDARD",null]])");
  struct stat before {};
  ASSERT_EQ(::stat(cacheFile(1).c_str(), &before), 0);
  auto set = load();
  VOG_ASSERT_OK(set);
  VOG_ASSERT_OK((*set)->deleteS3ObjectsWithSHA1sNotInSet({a}, nullptr));
  struct stat after {};
  ASSERT_EQ(::stat(cacheFile(1).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // Removing for real needs the destination; without one nothing is removed.
  auto failed = (*set)->deleteS3ObjectsWithSHA1sNotInSet({}, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE((*set)->containsSHA1(a));
  EXPECT_TRUE(std::filesystem::exists(cacheFile(1)));
}


// A size that the file does not really hold (a sparse file) or a negative
// object size must be refused, not trusted: nothing is reserved from it.
TEST_F(TargetObjectSetTest, SparseHugeFilesAndNegativeSizesAreRefusedWithoutReservingMemory) {
  pythonWrite(1, "[]");
  ASSERT_EQ(::truncate(cacheFile(1).c_str(), static_cast<off_t>(1) << 40), 0);  // 1 TB of holes
  auto sparse = load();
  ASSERT_FALSE(sparse.has_value());
  EXPECT_EQ(sparse.error().code(), -99);  // refused, then the destination was asked
  EXPECT_FALSE(std::filesystem::exists(cacheFile(1)));

  pythonWrite(1, R"([[")" + a + R"(","/b/x/objects/)" + a + R"(",1,-5,"STANDARD",null]])");
  auto negative = load();
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().code(), -99);

  // A String longer than any field of the file marks damage.
  pythonWrite(1, "[]");
  {
    std::ofstream out(cacheFile(1), std::ios::binary | std::ios::app);
    out << std::string("\x01\0\0\0\0\0\x10\0\0", 9) << std::string(1 << 20, 'a');
  }
  EXPECT_FALSE(load().has_value());

  // Sizes are unsigned and their sums saturate instead of wrapping.
  const std::string c(40, 'c');
  const std::string max = std::to_string(INT64_MAX);
  pythonWrite(1, R"([[")" + a + R"(","/b/x/objects/)" + a + R"(",1,)" + max + R"(,"STANDARD",null],)" +
                     R"([")" + b + R"(","/b/x/objects/)" + b + R"(",1,)" + max + R"(,"STANDARD",null],)" +
                     R"([")" + c + R"(","/b/x/objects/)" + c + R"(",1,)" + max + R"(,"STANDARD",null]])");
  auto big = load();
  ASSERT_TRUE(big.has_value()) << big.error().localizedDescription();
  EXPECT_EQ((*big)->totalSize(), UINT64_MAX);
  EXPECT_EQ((*big)->blobSizeForSHA1s(std::vector<std::string>{a, b}), 2 * static_cast<std::uint64_t>(INT64_MAX));
  EXPECT_EQ((*big)->blobSizeForSHA1s(std::vector<std::string>{a, b, c}), UINT64_MAX);
  (*big)->add(ObjectMetadata("/b/x/objects/" + a, Date::fromMillis(1), -1, "STANDARD"), a);
  auto size = (*big)->containsSHA1(a);
  EXPECT_TRUE(size);
  EXPECT_EQ(size.value_or(0), static_cast<std::uint64_t>(INT64_MAX)) << "a negative size is not taken";
}

TEST_F(TargetObjectSetTest, ASparseHugeSaltCopyIsRefusedUnread) {
  VogSalt salt(target, kComputerUUID);
  const std::string local = salt.localPath();
  std::filesystem::create_directories(std::filesystem::path(local).parent_path());
  std::ofstream(local) << "12345678";
  // 2 TB of holes: more than any allocator hands out, so a read that sized
  // its buffer from the file would fail outright.
  ASSERT_EQ(::truncate(local.c_str(), static_cast<off_t>(1) << 41), 0);
  auto read = salt.saltWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), -99);  // the copy was passed over for the destination
}

std::mutex gObjectSetLogLock;
std::vector<std::string> gObjectSetLogLines;
void captureObjectSetLog(const std::string& line) {
  std::lock_guard lock(gObjectSetLogLock);
  gObjectSetLogLines.push_back(line);
}

TEST_F(TargetObjectSetTest, TheEndpointsAccessKeyIdStaysOutOfTheLog) {
  target = test::makeTarget("http://AKIDSHOWN@127.0.0.1:9/bucket");
  const auto oldLevel = currentLogLevel();
  setLogLevel(LOG_LEVEL_DEBUG);
  gObjectSetLogLines.clear();
  setLogSinkForTesting(captureObjectSetLog);
  auto set = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, true, nullptr);
  setLogSinkForTesting(nullptr);
  setLogLevel(static_cast<std::uint32_t>(oldLevel));
  ASSERT_FALSE(set.has_value());
  bool sawListing = false;
  for (const std::string& line : gObjectSetLogLines) {
    EXPECT_EQ(line.find("AKIDSHOWN"), std::string::npos) << line;
    sawListing |= line.find("caching type-1 object SHA1s from") != std::string::npos;
  }
  EXPECT_TRUE(sawListing);
}

TEST_F(TargetObjectSetTest, UUIDsThatCouldLeaveTheirFolderAreRefused) {
  for (const char* bad : {"../../x", "..", "a/b", "11111111-2222-3333-4444-55555555555/", "not-a-uuid", "..x"}) {
    auto set = TargetObjectSet::create(target, StorageType::S3, bad, false, nullptr);
    ASSERT_FALSE(set.has_value()) << bad;
    EXPECT_EQ(set.error().code(), -1) << bad;
  }
}

// Removal runs against a destination folder; another computer's folder, the
// bucket and this computer's salt lie beside the objects.
class TargetObjectSetRemovalTest : public ::testing::Test {
 protected:
  static constexpr const char* kOther = "99999999-8888-7777-6666-555555555555";
  void SetUp() override {
    remote = std::make_shared<test::LocalRemoteFS>(destination.path());
    test::LocalTargetConnection::installAsConnectionMaker(remote);
  }
  void TearDown() override { test::LocalTargetConnection::uninstallConnectionMaker(); }
  void put(const std::string& path) {
    const auto file = destination.path() / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  bool exists(const std::string& path) { return std::filesystem::exists(destination.path() / path.substr(1)); }

  test::ScratchLibrary library;
  test::ScratchDir destination;
  std::shared_ptr<test::LocalRemoteFS> remote;
  Target target = test::makeTarget("http://127.0.0.1:9/bucket");
  const std::string objects = std::string("/bucket/") + kComputerUUID + "/objects/";
  const std::string a = std::string(40, 'a');
  const std::string b = std::string(40, 'b');
  const std::string c = std::string(40, 'c');
  const std::string e = std::string(40, 'e');
};

TEST_F(TargetObjectSetRemovalTest, RemovesOnlyPathsMadeFromTheSHA1UnderTheComputersObjects) {
  put(objects + a);
  put(objects + b);
  put(objects + "not-a-sha1");
  put(objects + std::string(40, 'D'));  // upper case: not a name this system writes
  put(std::string("/bucket/") + kComputerUUID + "/salt");
  put(std::string("/bucket/") + kOther + "/salt");
  auto listed = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, true, nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().localizedDescription();
  EXPECT_EQ((*listed)->count(), 2u) << "names that are not SHA-1s stay out of the set";
  listed->reset();

  // A cache file whose records name other places: the bucket, another
  // computer's folder, this computer's folder.
  {
    std::ofstream out((library.cache() / test::kTargetUUID / kComputerUUID / "targetobjectset.dat").string(),
                      std::ios::binary | std::ios::app);
    auto record = [&](const std::string& sha1, const std::string& path) {
      Bytes bytes;
      StringIO::write(std::string_view(sha1), bytes);
      StringIO::write(std::string_view(path), bytes);
      DateIO::write(Date::fromMillis(1), bytes);
      IntegerIO::writeInt64(1, bytes);
      StringIO::write(std::string_view("STANDARD"), bytes);
      StringIO::write(std::optional<std::string_view>(), bytes);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    record(a, "/bucket");
    record(b, std::string("/bucket/") + kOther);
    record(c, std::string("/bucket/") + kComputerUUID);
    record(e, objects + e.substr(0, 2) + "/" + e.substr(2));  // a provider's split form is honoured
  }
  put(objects + c);
  put(objects + e.substr(0, 2) + "/" + e.substr(2));
  auto set = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, false, nullptr);
  VOG_ASSERT_OK(set);
  ASSERT_EQ((*set)->count(), 4u);
  VOG_ASSERT_OK((*set)->deleteS3ObjectsWithSHA1sNotInSet({}, nullptr));
  EXPECT_EQ((*set)->count(), 0u);
  EXPECT_FALSE(exists(objects + a));
  EXPECT_FALSE(exists(objects + b));
  EXPECT_TRUE(exists(std::string("/bucket/") + kOther + "/salt"));
  EXPECT_TRUE(exists(std::string("/bucket/") + kComputerUUID + "/salt"));
  EXPECT_FALSE(exists(objects + c));
  EXPECT_FALSE(exists(objects + e.substr(0, 2) + "/" + e.substr(2)));
  EXPECT_TRUE(exists(objects + "not-a-sha1"));
}

// What a listing says the stored bytes hash to is kept beside the list, in
// a file of its own, so that the list file stays as older versions read it
// (they never look at the other). A record appended since (an object this
// computer stored, on the destination's proof) carries no listed digest,
// and a list written anew by an older version makes the digests beside it
// count for nothing.
TEST_F(TargetObjectSetRemovalTest, ListedDigestsAreKeptBesideAListThatOlderVersionsReadAsBefore) {
  const Bytes whole = bytesFromString(std::string(300, 'w'));
  Bytes damaged = whole;
  damaged[150] ^= 0x01;
  auto store = [&](const std::string& sha1, const Bytes& bytes) {
    const auto file = destination.path() / (objects + sha1).substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  store(a, whole);
  store(b, damaged);
  remote->listMD5s(true);
  using Verdict = TargetObjectSet::Fit::Verdict;
  auto verdicts = [&](TargetObjectSet& set) {
    return std::vector<Verdict>{set.fitOf(a, whole, true).verdict, set.fitOf(b, whole, true).verdict,
                                set.fitOf(b, whole, false).verdict, set.fitOf(c, whole, true).verdict};
  };
  const std::vector<Verdict> listed{Verdict::Fits, Verdict::OtherDigest, Verdict::Fits, Verdict::NotListed};
  {
    auto set = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, true, nullptr);
    VOG_ASSERT_OK(set);
    EXPECT_EQ(verdicts(**set), listed);
    ASSERT_TRUE(std::filesystem::exists((*set)->digestsPath()));
  }
  auto cached = [&] {
    auto set = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, false, nullptr);
    VOG_EXPECT_OK(set);
    return std::move(*set);
  };
  EXPECT_EQ(verdicts(*cached()), listed) << "the next job keeps the listed digests";
  // Older versions: the list file as the format has it, every record read.
  const std::string list = (library.cache() / test::kTargetUUID / kComputerUUID / "targetobjectset.dat").string();
  int status = 0;
  const std::string read = test::runPython(kPythonFormat, "read " + test::shellQuoted(list), &status);
  ASSERT_EQ(status, 0) << read;
  EXPECT_NE(read.find("\"" + a + "\": [\"" + objects + a + "\""), std::string::npos) << read;
  EXPECT_NE(read.find("\"" + b + "\": [\"" + objects + b + "\""), std::string::npos) << read;

  // b written since, whole (appended by the storage layer after the write).
  store(b, whole);
  cached()->add(ObjectMetadata(objects + b, Date::now(), static_cast<std::int64_t>(whole.size()), "STANDARD"), b);
  EXPECT_EQ(cached()->fitOf(b, whole, true).verdict, Verdict::Fits);
  EXPECT_EQ(cached()->fitOf(a, whole, true).verdict, Verdict::Fits);

  // An older version lists and writes its own list: the digests beside it
  // were written for another list.
  store(b, damaged);
  {
    auto set = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, true, nullptr);
    VOG_ASSERT_OK(set);
    EXPECT_EQ((*set)->fitOf(b, whole, true).verdict, Verdict::OtherDigest);
  }
  const std::string records = R"([[")" + a + R"(",")" + objects + a + R"(",1,300,"STANDARD",null],)" + R"([")" + b +
                              R"(",")" + objects + b + R"(",1,300,"STANDARD",null]])";
  // Older versions write the list beside it and rename it into place.
  const std::string written =
      test::runPython(kPythonFormat, "write " + test::shellQuoted(list + ".older") + " '" + records + "'", &status);
  ASSERT_EQ(status, 0) << written;
  std::filesystem::rename(list + ".older", list);
  EXPECT_EQ(cached()->fitOf(b, whole, true).verdict, Verdict::Fits) << "the size alone decides";
}

// The list rewritten for an owner this process may not give (as for a
// helper that is not root) is a failed load, never a file quietly left with
// the wrong owner.
TEST_F(TargetObjectSetRemovalTest, AListWrittenForAnOwnerThatCannotBeGivenFailsItsLoad) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give any owner (the entry as-user runs this as an ordinary user)";
  put(objects + a);
  CacheOwnership::shared().setUID(0, 0);
  auto listed = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, true, nullptr);
  CacheOwnership::shared().setUID(::getuid(), ::getgid());
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().isErrorWithDomain(kUnixErrorDomain, EPERM)) << listed.error().description();
  EXPECT_NE(listed.error().description().find("failed to change ownership of"), std::string::npos)
      << listed.error().description();
}

}  // namespace
}  // namespace vog
