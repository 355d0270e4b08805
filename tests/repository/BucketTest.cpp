// Folder configurations: the path-selection table and the walk's path stack,
// the XML form read by plistlib, the stored form decrypted independently
// (python3 hashlib derives the key, openssl decrypts), loading lists over the
// local destination double (sorting, corrupt and refused configurations
// skipped and reported, unreadable ones failing the list, plain ones stored
// back encrypted), saving onto the latest stored copy, the pipe form, and the
// editing operations on a local folder.
#include <gtest/gtest.h>

#include <limits>

#include "groundwork/plist/RealNode.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/remote/DamagedReadRetry.h"
#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/StringNode.h"
#include "repository/Bucket.h"
#include "StorageTestSupport.h"
#include "support/LocalTargetConnection.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using Op = test::LocalRemoteFS::Operation;

// The tail after the space is a multi-byte UTF-8 character, so the key derivation is tested on raw
// bytes above 0x7F and not just on ASCII.
constexpr const char* kBucketPassword = "folder pass \xE2\x82\xAC";
constexpr const char* kUUID_A = "A0000000-0000-4000-8000-00000000000A";
constexpr const char* kUUID_B = "B0000000-0000-4000-8000-00000000000B";
constexpr const char* kUUID_C = "C0000000-0000-4000-8000-00000000000C";

// The path part "/bucket" turns up again as the first directory below the destination in fileFor;
// the two have to change together.
Target target() { return test::makeTarget("http://127.0.0.1:9/bucket"); }

// The lists are taken by value and moved into the folder. The defaults leave the mount point,
// vault name and both dates unset, so stateForPath depends on the local path, the ignored list and
// the exclude rules.
Bucket makeBucket(const std::string& localPath, std::vector<std::string> ignored,
                  std::vector<BucketExclude> excludes = {}) {
  Bucket b(target(), kUUID_A, "name", test::kComputerUUID, localPath, std::nullopt, StorageType::S3, std::move(ignored),
           BucketExcludeSet(std::move(excludes)), {}, std::nullopt, std::nullopt, std::nullopt, false);
  return b;
}

TEST(BucketTest, PathSelectionTable) {
  struct Case {
    std::string localPath;
    std::vector<std::string> ignored;
    std::string path;
    // 1 means the path is included, 0 that it is ignored, and -1 that it is included but something
    // below it is ignored, so a walk still has to go in.
    std::int32_t expected;
  };
  // Matching works on whole path components: "/a" ignores "/U/a/b" but not "/U/ab", and "/a/b"
  // leaves "/U/a/bc" at 1 while turning its parent "/U/a" into -1. An empty entry stands for the
  // folder itself and ignores everything below, whatever else is listed.
  const Case cases[] = {
      {"/U", {}, "/U", 1},
      {"/U", {}, "/U/a/b", 1},
      {"/U", {"/a"}, "/U/a", 0},
      {"/U", {"/a"}, "/U/a/b", 0},
      {"/U", {"/a"}, "/U/ab", 1},
      {"/U", {"/a"}, "/U", -1},
      {"/U", {"/a/b"}, "/U/a", -1},
      {"/U", {"/a/b"}, "/U/a/bc", 1},
      {"/U", {"/a/b"}, "/U/a/b/c", 0},
      {"/U", {"", "/a"}, "/U/x", 0},
      {"/U", {""}, "/U", 0},
      // A folder at the root: relative paths keep their leading "/".
      {"/", {"/a"}, "/a", 0},
      {"/", {"/a"}, "/a/b", 0},
      {"/", {"/a"}, "/ab", 1},
      {"/", {"/a"}, "/", -1},
      {"/", {"/a/b"}, "/a", -1},
      {"/", {}, "/", 1},
  };
  for (const Case& c : cases) {
    Bucket b = makeBucket(c.localPath, c.ignored);
    // Passing false applies the exclude rules as well. These folders have none, so the answer
    // comes from the ignored list alone.
    EXPECT_EQ(b.stateForPath(c.path, false), c.expected) << c.localPath << " " << c.path;
  }
}

TEST(BucketTest, ExcludeRulesAfterTheIgnoredList) {
  // The rule text "A" hits the directory "a", so this rule compares without regard to case. The
  // second rule hits "/U/x/y" because "/x/" occurs inside that path.
  Bucket b = makeBucket("/U", {"/a/b"}, {BucketExclude(1, "A"), BucketExclude(5, "/x/")});
  EXPECT_EQ(b.stateForPath("/U/a", false), 0);  // -1 by the list, 0 by the rule
  // With true the exclude rules are left out, and the -1 from the ignored list shows through
  // again.
  EXPECT_EQ(b.stateForPath("/U/a", true), -1);
  EXPECT_EQ(b.stateForPath("/U/x/y", false), 0);
  EXPECT_EQ(b.stateForPath("/U/x/y", true), 1);
  // The rule cannot match "z", and it is left out here anyway, so the 0 can come only from the
  // empty entry that ignores the whole folder.
  Bucket all = makeBucket("/U", {""}, {BucketExclude(1, "never")});
  EXPECT_EQ(all.stateForPath("/U/z", true), 0);
}

// A walk bracketing each directory gives the same answers as the full list,
// and leaves the list with its loaded content.
TEST(BucketTest, EnteredPathStackKeepsAnswersAndRestoresTheList) {
  // "/a/b" and "/a/bc/d" are chosen because "/a/b" is a string prefix of the other without being
  // its parent; narrowing by plain prefix would mix them up.
  const std::vector<std::string> ignored = {"/a/b", "/c", "/a/bc/d", "/e/f/g"};
  Bucket reference = makeBucket("/U", ignored);
  Bucket walker = makeBucket("/U", ignored);
  const std::set<std::string> before = walker.ignoredRelativePaths();
  const std::vector<std::string> probes = {"/U/a", "/U/a/b", "/U/a/bc", "/U/a/bc/d", "/U/a/bc/e", "/U/c/x", "/U/e/f"};
  // Directories are entered from the outside in. Each call narrows the working list to entries
  // that still matter below that path, so later lookups compare against fewer of them.
  walker.enteredPath("/U");
  walker.enteredPath("/U/a");
  // Of the four entries, "/a/b" and "/a/bc/d" remain, while "/c" and "/e/f/g" cannot match below
  // /U/a.
  EXPECT_EQ(walker.ignoredRelativePathList().size(), 2u);  // only the entries below /a
  // The three probes cover an ignored path, a parent of an ignored path and a path that no entry
  // touches: 0, -1 and 1.
  for (const auto& p : {"/U/a/b", "/U/a/bc", "/U/a/bx"})
    EXPECT_EQ(walker.stateForPath(p, false), reference.stateForPath(p, false)) << p;
  walker.enteredPath("/U/a/bc");
  EXPECT_EQ(walker.stateForPath("/U/a/bc/d", false), 0);
  EXPECT_EQ(walker.stateForPath("/U/a/bc/e", false), 1);
  // The innermost directory is /U/a/bc, so leaving /U/a first breaks the nesting and throws. The
  // refused call must not change the stack, since the properly ordered calls below still have to
  // succeed.
  EXPECT_THROW(walker.leftPath("/U/a"), std::logic_error);
  // The XML form still holds every ignored path while inside.
  EXPECT_EQ(walker.toXMLData(), reference.toXMLData());
  // Paths are left in the reverse order of entering; each call brings back the wider list of the
  // enclosing directory.
  walker.leftPath("/U/a/bc");
  walker.leftPath("/U/a");
  walker.leftPath("/U");
  EXPECT_EQ(walker.ignoredRelativePaths(), before);
  // The stack is empty by now, so one more leave is a caller's error even though the path was once
  // entered.
  EXPECT_THROW(walker.leftPath("/U"), std::logic_error);
  // These probes include "/U/c/x" and "/U/e/f", whose entries were dropped while the walk was
  // inside /U/a, so they show that the list really came back.
  for (const auto& p : probes) EXPECT_EQ(walker.stateForPath(p, false), reference.stateForPath(p, false)) << p;
}

// Runs a script in a separate interpreter and returns what it printed. Standard error is merged
// into the output, so a Python traceback appears in the failure message; it also means that a
// warning would break an exact comparison.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  test::ScratchDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the interpreter opens the script.
  std::ofstream(dir / "s.py") << script;
  std::string cmd = "/usr/bin/python3 " + test::shellQuoted((dir / "s.py").string());
  for (const auto& a : args) cmd += " " + test::shellQuoted(a);
  // Starting at -1 makes the check below fail if no exit status is ever stored.
  int status = -1;
  std::string out = test::runCommand(cmd + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(BucketTest, XMLFormReadByPlistlib) {
  DictNode plist;
  plist.putString(kUUID_A, "BucketUUID");
  plist.putString("Docs & <more>", "BucketName");
  plist.putString(test::kComputerUUID, "ComputerUUID");
  plist.putString("/Users/ann", "LocalPath");
  auto ignored = std::make_unique<ArrayNode>();
  // The repeated "/b" must be dropped on loading, and the order given here is neither of the two
  // orders checked below.
  for (const char* p : {"/b", "/A/x", "/b"}) ignored->add(std::make_unique<StringNode>(p));
  plist.put(std::move(ignored), "IgnoredRelativePaths");
  auto b = Bucket::createWithTarget(target(), plist);
  ASSERT_TRUE(b) << b.error().description();
  // The dictionary has no StorageType entry, and a missing one is read as S3, stored value 1. A
  // present but unknown value is refused instead.
  EXPECT_EQ(storageTypeValue(b->storageType()), 1u);
  EXPECT_EQ(b->ignoredRelativePathList(), (std::vector<std::string>{"/b", "/A/x"}));  // by length, deduplicated
  EXPECT_EQ(b->description(), fmt::format("<Bucket {}: /Users/ann (2 ignored paths)>", kUUID_A));
  test::ScratchDir dir;
  test::writeFile(dir / "b.plist", b->toXMLData());
  const std::string out = python(R"PY(
import plistlib, sys, html
d = plistlib.load(open(sys.argv[1], 'rb'))
print(list(d.keys()))
print(d['Endpoint'], d['StorageType'], d['SkipDuringBackup'], d['IgnoredRelativePaths'], d['Excludes'])
print(html.unescape(d['BucketName']))
)PY",
                                 {(dir / "b.plist").string()});
  // Python dictionaries keep insertion order, so printing the keys also pins the order in which
  // they are written. The ignored paths come out in byte order here, "/A/x" before "/b", unlike
  // the by-length order in memory. Unset optional fields such as LocalMountPoint are left out
  // altogether.
  EXPECT_EQ(out,
            "['Endpoint', 'BucketUUID', 'BucketName', 'ComputerUUID', 'LocalPath', 'StorageType', "
            "'SkipDuringBackup', 'IgnoredRelativePaths', 'Excludes']\n"
            "http://127.0.0.1:9/bucket 1 False ['/A/x', '/b'] {'excludes': []}\n"
            "Docs & <more>\n");

  // Every field set: dates as seconds since 2001, the order of the table.
  Bucket full(target(), kUUID_A, "n", test::kComputerUUID, "/U", "/", StorageType::Glacier, {"/z"}, BucketExcludeSet({BucketExclude(4, ".o")}),
              {}, "vault", Date::fromSeconds(978307200 + 100.5), Date::fromSeconds(978307200 + 7), true);
  test::writeFile(dir / "full.plist", full.toXMLData());
  // 978307200 is the Unix time of the start of 2001 in UTC, so the two dates given as that value
  // plus 100.5 and plus 7 must appear as 100.5 and 7.0. The half second shows that fractions
  // survive.
  EXPECT_EQ(python("import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); print(list(d.keys())); "
                   "print(d['VaultCreatedTime'], d['PlistDeletedTime'], d['Excludes'])",
                   {(dir / "full.plist").string()}),
            "['Endpoint', 'BucketUUID', 'BucketName', 'ComputerUUID', 'LocalPath', 'LocalMountPoint', 'StorageType', "
            "'VaultName', 'VaultCreatedTime', 'PlistDeletedTime', 'SkipDuringBackup', 'IgnoredRelativePaths', "
            "'Excludes']\n100.5 7.0 {'excludes': [{'type': 4, 'text': '.o'}]}\n");
  // The parsed dictionary is a temporary that lives until this statement ends, which is long
  // enough for the folder to be built from it.
  auto back = Bucket::createWithTarget(target(), *DictNode::dictNodeWithXMLData(full.toXMLData()));
  VOG_ASSERT_OK(back);
  // Comparing the XML byte for byte covers all the written fields at once, including those without
  // a check of their own.
  EXPECT_EQ(back->toXMLData(), full.toXMLData());
  EXPECT_EQ(back->vaultCreatedDate(), full.vaultCreatedDate());
}

TEST(BucketTest, RefusesBadIdentityAndLocalPath) {
  // The UUID becomes a file name at the destination, so it must not lead to another directory. The
  // last case starts with a valid UUID, which means that checking a prefix would not be enough.
  for (const char* uuid : {"not-a-uuid", "../../x", "A0000000-0000-4000-8000-00000000000A/.."}) {
    DictNode p;
    p.putString(uuid, "BucketUUID");
    auto b = Bucket::createWithTarget(target(), p);
    ASSERT_FALSE(b) << uuid;
    EXPECT_EQ(b.error().code(), -23);
  }
  // The computer UUID is a directory name in the same path. An empty string that is present is
  // refused, whereas a missing entry is accepted, as the storage type cases show.
  for (const char* uuid : {"../../x", "..", "x/y", ""}) {
    DictNode p;
    p.putString(kUUID_A, "BucketUUID");
    p.putString(uuid, "ComputerUUID");
    auto b = Bucket::createWithTarget(target(), p);
    ASSERT_FALSE(b) << uuid;
    EXPECT_EQ(b.error().code(), -23) << uuid;
  }
  // "." and ".." are refused as components wherever they stand, also next to doubled slashes as in
  // "/a/..//", so dropping redundant slashes cannot hide them.
  for (const char* path : {"relative", "relative/", "/a/./b", "/a/../b", "/a/..//", "", "//a/./"}) {
    DictNode p;
    p.putString(kUUID_A, "BucketUUID");
    p.putString(path, "LocalPath");
    auto b = Bucket::createWithTarget(target(), p);
    ASSERT_FALSE(b) << path;
    EXPECT_EQ(b.error().code(), -23) << path;
  }
}

// The stored integer names the storage type; a value that names none refuses
// the configuration rather than guessing where its objects are.
TEST(BucketTest, StorageTypeIsReadFromItsStoredValueAndUnknownValuesAreRefused) {
  for (auto [value, expected] : {std::pair{1, StorageType::S3}, std::pair{2, StorageType::Glacier},
                                 std::pair{3, StorageType::S3Glacier}}) {
    DictNode p;
    p.putString(kUUID_A, "BucketUUID");
    p.putInt(value, "StorageType");
    auto b = Bucket::createWithTarget(target(), p);
    VOG_ASSERT_OK(b) << value;
    EXPECT_EQ(b->storageType(), expected);
    // Writing must give back the same integer, otherwise a load followed by a save would move the
    // folder to another storage type.
    EXPECT_EQ(b->toPlist().longlongValueForKey("StorageType"), value);
  }
  // 0 and 4 lie directly on either side of the valid range 1 to 3, and -1 checks that a negative
  // number is not taken for something else.
  for (int value : {0, 4, -1}) {
    DictNode p;
    p.putString(kUUID_A, "BucketUUID");
    p.putInt(value, "StorageType");
    auto b = Bucket::createWithTarget(target(), p);
    ASSERT_FALSE(b) << value;
    EXPECT_EQ(b.error().code(), -23) << value;
    EXPECT_NE(b.error().localizedDescription().find("unknown storage type " + std::to_string(value)),
              std::string::npos)
        << b.error().localizedDescription();
  }
}

// Redundant slashes do not make another folder: they are dropped, and the
// exclude rules and ignored paths below the folder still apply.
TEST(BucketTest, LocalPathWithRedundantSlashesIsNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/", "/a"}, {"/a//b", "/a/b"}, {"//a///b//", "/a/b"}, {"/", "/"}, {"//", "/"}, {"/a/b", "/a/b"}};
  for (const auto& [given, expected] : cases) {
    DictNode p;
    p.putString(kUUID_A, "BucketUUID");
    p.putString(test::kComputerUUID, "ComputerUUID");
    p.putString(given, "LocalPath");
    auto b = Bucket::createWithTarget(target(), p);
    ASSERT_TRUE(b) << given << ": " << b.error().localizedDescription();
    // "//" must become "/" and not an empty string, because trimming trailing slashes has to stop
    // at the root.
    EXPECT_EQ(b->localPath(), std::optional<std::string>(expected)) << given;
  }
}

// Times that are no date (NaN, infinite, beyond the years 1 to 9999) refuse
// the configuration; ordinary ones are kept to the millisecond.
TEST(BucketTest, RefusesTimesThatAreNoDate) {
  // 9.3e15 seconds is 9.3e18 milliseconds, above the 64-bit signed limit of about 9.22e18, so the
  // range has to be checked before converting. The last value is 2921574 days of 86400 seconds
  // after 2001, exactly the start of year 10000, which makes the upper bound exclusive. The one
  // before it lies earlier than year 1.
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 1e300, -1e300, 9.3e15, -63114076801.0,
                        252423993600.0};
  for (const char* key : {"VaultCreatedTime", "PlistDeletedTime"}) {
    for (double seconds : bad) {
      DictNode p;
      p.putString(kUUID_A, "BucketUUID");
      p.putDouble(seconds, key);
      auto b = Bucket::createWithTarget(target(), p);
      ASSERT_FALSE(b) << key << " " << seconds;
      EXPECT_EQ(b.error().code(), -23);
    }
    DictNode p;
    p.putString(kUUID_A, "BucketUUID");
    // As Unix time this is -0.5, so a conversion that cuts towards zero or to whole seconds would
    // change it.
    p.putDouble(-978307200.5, key);  // 1969-12-31 23:59:59.5
    auto b = Bucket::createWithTarget(target(), p);
    VOG_ASSERT_OK(b) << key;
    const DictNode written = b->toPlist();
    auto back = written.realNodeForKey(key);
    ASSERT_NE(back, nullptr);
    EXPECT_DOUBLE_EQ(back->doubleValue(), -978307200.5);
  }
}

// The stored form under a key that python3 derives by itself.
TEST(BucketTest, EncryptedFormDecryptsIndependently) {
  Bucket b = makeBucket("/Users/ann", {"/x"}, {BucketExclude(5, "^/tmp")});
  auto stored = Bucket::encryptedPlistData(b.toXMLData(), kBucketPassword);
  VOG_ASSERT_OK(stored);
  test::ScratchDir dir;
  test::writeFile(dir / "stored", *stored);
  std::string pwHex;
  // The password travels as hex so that neither the shell nor the locale can alter its bytes. The
  // unsigned type matters: 0xE2 in a signed char would be -30 and print as "-1e" instead of "e2".
  for (unsigned char c : std::string(kBucketPassword)) pwHex += fmt::format("{:02x}", c);
  // The stored form is a 9-byte marker followed by the ciphertext. PBKDF2 first makes 48 bytes
  // from the password; these are then hashed with SHA-1 in rounds of 1000, each adding 20 bytes.
  // Three rounds give 60 bytes, of which the first 32 are the AES key and the next 16 the
  // initialisation vector.
  const std::string out = python(R"PY(
import hashlib, plistlib, subprocess, sys
blob = open(sys.argv[1], 'rb').read()
assert blob[:9] == b'encrypted'
pw, salt = bytes.fromhex(sys.argv[2]), b'GrinsaWT'
data = hashlib.pbkdf2_hmac('sha1', pw, salt, 1000, 48)
m = b''; d = b''
while len(m) < 48:
    d = hashlib.sha1(d + data + salt).digest()
    for _ in range(999): d = hashlib.sha1(d).digest()
    m += d
plain = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', m[:32].hex(), '-iv', m[32:48].hex()],
                       input=blob[9:], capture_output=True, check=True).stdout
p = plistlib.loads(plain)
print(p['BucketUUID'], p['LocalPath'], p['IgnoredRelativePaths'], p['Excludes'])
)PY",
                                 {(dir / "stored").string(), pwHex});
  // Doubled braces are how fmt writes a literal brace, so the expected text contains single ones.
  EXPECT_EQ(out, fmt::format("{} /Users/ann ['/x'] {{'excludes': [{{'type': 5, 'text': '^/tmp'}}]}}\n", kUUID_A));
  auto xml = Bucket::plistDataFromStoredData(*stored, kBucketPassword);
  VOG_ASSERT_OK(xml);
  EXPECT_TRUE(xml->wasEncrypted);
  EXPECT_EQ(xml->xml, b.toXMLData());
  // A wrong password has to give an error, not garbled bytes passed on as XML.
  EXPECT_FALSE(Bucket::plistDataFromStoredData(*stored, "wrong"));
  // Short or unmarked data is plain.
  for (const std::string s : {"encrypte", "<plist/>", "Encrypted..."}) {
    // "encrypte" is one byte shorter than the marker and "Encrypted..." differs in case, so the
    // marker is compared in full and exactly. Plain data is handed back unchanged.
    auto plain = Bucket::plistDataFromStoredData(bytesOf(s), kBucketPassword);
    VOG_ASSERT_OK(plain);
    EXPECT_FALSE(plain->wasEncrypted);
    EXPECT_EQ(plain->xml, bytesOf(s));
  }
}

TEST(BucketTest, PipeFormRoundTrip) {
  Bucket b = makeBucket("/Users/ann", {"/b", "/A/x"}, {BucketExclude(2, "cache")});
  Bytes pipe;
  {
    BufferedOutputStream os(pipe);
    VOG_ASSERT_OK(b.writeTo(os));
    // Buffered bytes may reach the vector only with this flush, and it is called explicitly so
    // that its error can be checked before the vector is read.
    VOG_ASSERT_OK(os.flush());
  }
  DataInputStream in(pipe, "pipe");
  BufferedInputStream is(in);
  auto back = Bucket::createWithBufferedInputStream(is);
  ASSERT_TRUE(back) << back.error().description();
  // Unlike createWithTarget, the reading function is given no target, so the pipe form has to
  // carry it along with the configuration.
  EXPECT_EQ(back->target(), b.target());
  EXPECT_EQ(back->toXMLData(), b.toXMLData());
  EXPECT_EQ(back->bucketExcludeSet(), b.bucketExcludeSet());
}

// Folder lists over the local destination double.
class BucketStoreTest : public ::testing::Test {
 protected:
  // New connections are served from the scratch directory from here on. The password is put in the
  // keychain under this target and computer, which lets the list calls without a password argument
  // find it.
  void SetUp() override {
    remote = std::make_shared<test::LocalRemoteFS>(destination.path());
    test::LocalTargetConnection::installAsConnectionMaker(remote);
    AppKeychain::shared().setEncryptionKeyInMemory(kBucketPassword, Bucket::encryptionPasswordNameForTarget(tgt),
                                                   test::kComputerUUID);
  }
  // The connection maker is shared by the whole process, so a test that left it installed would
  // pass its local double on to later tests.
  void TearDown() override { test::LocalTargetConnection::uninstallConnectionMaker(); }

  // A folder's configuration lives under its computer's directory, in one of two sibling areas,
  // and is named after the folder's UUID.
  fs::path fileFor(const std::string& uuid, bool deleted = false) const {
    return destination.path() / "bucket" / test::kComputerUUID / (deleted ? "deletedbuckets" : "buckets") / uuid;
  }
  DictNode plistFor(const std::string& uuid, const std::string& name, const std::string& localPath) const {
    DictNode p;
    p.putString(uuid, "BucketUUID");
    p.putString(name, "BucketName");
    p.putString(test::kComputerUUID, "ComputerUUID");
    p.putString(localPath, "LocalPath");
    return p;
  }
  // Writes the file directly, past the remote double, so it neither adds to the call counts nor
  // triggers a planned failure. The file name comes from uuid and need not agree with the
  // BucketUUID inside the dictionary.
  void store(const std::string& uuid, const DictNode& plist, bool encrypted = true) {
    const Bytes xml = plist.XMLData();
    test::writeFile(fileFor(uuid), encrypted ? *Bucket::encryptedPlistData(xml, kBucketPassword) : xml);
  }
  Result<Bucket> loadOne(const std::string& uuid) {
    // The connection belongs to this call, so the returned folder must be able to save, delete or
    // restore itself later without it.
    auto conn = tgt.newConnection();
    return Bucket::bucketWithTarget(tgt, **conn, test::kComputerUUID, uuid, kBucketPassword, false, nullptr);
  }

  test::ScratchLibrary library;
  // Declared before the remote double and so destroyed after it, which keeps the directory in
  // place as long as the fixture's double exists.
  test::ScratchDir destination;
  std::shared_ptr<test::LocalRemoteFS> remote;
  Target tgt = target();
};

TEST_F(BucketStoreTest, ListSortsByNameAndReportsSkippedConfigurations) {
  store(kUUID_A, plistFor(kUUID_A, "Banana", "/b"));
  store(kUUID_B, plistFor(kUUID_B, "apple", "/a"));
  // This file decrypts correctly and fails afterwards, because the XML inside is cut off. It
  // therefore tests the parser's error and not the decryption's.
  test::writeFile(fileFor(kUUID_C), *Bucket::encryptedPlistData(bytesOf("<plist><dict><key>x"), kBucketPassword));
  const std::string badPath = "D0000000-0000-4000-8000-00000000000D";
  store(badPath, plistFor(badPath, "x", "/a/../etc"));
  const std::string otherName = "E0000000-0000-4000-8000-00000000000E";
  store(otherName, plistFor(kUUID_A, "x", "/x"));  // names another folder's file
  auto list = Bucket::bucketsWithTarget(tgt, test::kComputerUUID, false, nullptr);
  ASSERT_TRUE(list) << list.error().description();
  ASSERT_EQ(list->buckets.size(), 2u);
  // In byte order "Banana" would come first, since 'B' is 0x42 and 'a' is 0x61; this order needs a
  // comparison that ignores case.
  EXPECT_EQ(list->buckets[0].bucketName(), "apple");
  EXPECT_EQ(list->buckets[1].bucketName(), "Banana");
  EXPECT_FALSE(list->isComplete());
  // Collected into a set, so the test does not depend on the order in which skipped folders are
  // reported.
  std::set<std::string> skipped;
  for (const auto& s : list->skippedBuckets) {
    EXPECT_EQ(s.error.code(), -23);
    skipped.insert(s.bucketUUID);
  }
  EXPECT_EQ(skipped, (std::set<std::string>{kUUID_C, badPath, otherName}));
}

TEST_F(BucketStoreTest, UnreadableOrUndecryptableConfigurationFailsTheList) {
  store(kUUID_A, plistFor(kUUID_A, "a", "/a"));
  store(kUUID_B, plistFor(kUUID_B, "b", "/b"));
  // The first configuration is read normally and the second read fails. A failed read says nothing
  // about the content, so the folder must not be reported as corrupt: the whole list fails and the
  // original error code 5 comes through.
  remote->failCall(Op::ContentsOfFile, 2, Error("Test", 5, "read failed"));
  auto list = Bucket::bucketsWithTarget(tgt, test::kComputerUUID, false, nullptr);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code(), 5);
  auto wrong = Bucket::bucketsWithTarget(tgt, test::kComputerUUID, "wrong password", false, nullptr);
  EXPECT_FALSE(wrong);
}

// A configuration that arrives damaged (empty, cut short, a byte flipped) is
// read again after asking the delegate; only one that stays damaged is left
// out of the list, and without a delegate nothing is read again.
TEST_F(BucketStoreTest, ADamagedConfigurationIsReadAgainBeforeItIsLeftOut) {
  // Retries would otherwise wait between reads. The replacement is shared state, which is why the
  // last line of the test takes it out again.
  RetryEngine::setSleeperForTesting([](double) {});
  DictNode plist = plistFor(kUUID_A, "a", "/a");
  // The padding adds 800 bytes of values, so the middle of the file lies far from both the marker
  // and the last cipher block. In CBC a flipped byte there garbles the text around it but leaves
  // the final padding intact, so the damage has to be noticed in the decrypted content.
  for (int i = 0; i < 20; ++i) plist.putString(std::string(40, 'x'), fmt::format("padding{}", i));
  store(kUUID_A, plist);
  const Bytes good = test::readBytes(fileFor(kUUID_A));
  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  const Bytes damages[] = {{}, Bytes(good.begin(), good.begin() + good.size() / 2), flipped};
  for (const Bytes& damaged : damages) {
    SCOPED_TRACE(damaged.size());
    test::writeFile(fileFor(kUUID_A), damaged);
    // The good file is put back when the delegate is asked, so the second read succeeds: two
    // reads, one question, and no folder left out.
    test::RepairingDelegate repairing([&] { test::writeFile(fileFor(kUUID_A), good); });
    auto list = Bucket::bucketsWithTarget(tgt, test::kComputerUUID, false, &repairing);
    ASSERT_TRUE(list) << list.error().description();
    ASSERT_EQ(list->buckets.size(), 1u);
    EXPECT_TRUE(list->isComplete());
    EXPECT_EQ(repairing.questions, 1);
  }

  test::writeFile(fileFor(kUUID_A), flipped);
  // The loop above has already read the file several times, so the counts must start again from
  // zero for the check on the number of reads.
  remote->resetCallCounts();
  test::RepairingDelegate agreeing;
  auto damaged = Bucket::bucketsWithTarget(tgt, test::kComputerUUID, false, &agreeing);
  ASSERT_TRUE(damaged) << damaged.error().description();
  EXPECT_TRUE(damaged->buckets.empty());
  ASSERT_EQ(damaged->skippedBuckets.size(), 1u);
  EXPECT_EQ(damaged->skippedBuckets[0].error.code(), -23);
  EXPECT_EQ(remote->callCount(Op::ContentsOfFile), static_cast<std::uint64_t>(DamagedReadRetry::kMaximumReads));
  // A question is asked between two reads and not after the last one, hence one fewer than the
  // number of reads.
  EXPECT_EQ(agreeing.questions, DamagedReadRetry::kMaximumReads - 1);

  remote->resetCallCounts();
  auto unasked = Bucket::bucketsWithTarget(tgt, test::kComputerUUID, false, nullptr);
  VOG_ASSERT_OK(unasked);
  EXPECT_EQ(unasked->skippedBuckets.size(), 1u);
  EXPECT_EQ(remote->callCount(Op::ContentsOfFile), 1u);
  RetryEngine::setSleeperForTesting(nullptr);
}

TEST_F(BucketStoreTest, PlainConfigurationIsStoredBackEncryptedOnce) {
  store(kUUID_A, plistFor(kUUID_A, "a", "/a"), false);
  // With true as the third argument, a configuration found in plain form is encrypted and written
  // back while the list is loaded.
  auto first = Bucket::bucketsWithTarget(tgt, test::kComputerUUID, true, nullptr);
  ASSERT_TRUE(first) << first.error().description();
  ASSERT_EQ(first->buckets.size(), 1u);
  const Bytes stored = test::readBytes(fileFor(kUUID_A));
  ASSERT_GT(stored.size(), 9u);
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + 9), "encrypted");
  remote->resetCallCounts();
  auto second = Bucket::bucketsWithTarget(tgt, test::kComputerUUID, true, nullptr);
  VOG_ASSERT_OK(second);
  // The file is encrypted by now, so loading it again must not write; otherwise each listing would
  // cause an upload.
  EXPECT_EQ(remote->callCount(Op::WriteData), 0u);
  EXPECT_EQ(second->buckets[0].toXMLData(), first->buckets[0].toXMLData());
}

TEST_F(BucketStoreTest, SavingWritesOnlyChangedFieldsOntoTheLatestCopy) {
  store(kUUID_A, plistFor(kUUID_A, "at job start", "/"));
  auto loaded = loadOne(kUUID_A);
  ASSERT_TRUE(loaded) << loaded.error().description();
  // Meanwhile the main application renames the folder and ignores a path.
  DictNode edited = plistFor(kUUID_A, "renamed", "/");
  auto ignored = std::make_unique<ArrayNode>();
  ignored->add(std::make_unique<StringNode>("/tmp"));
  edited.put(std::move(ignored), "IgnoredRelativePaths");
  store(kUUID_A, edited);
  // The save reads the stored copy again and puts just the mount point onto it. Writing the folder
  // as loaded would bring back the name "at job start" and lose the ignored "/tmp".
  VOG_ASSERT_OK(loaded->updateLocalMountPointWithTargetConnectionDelegate(nullptr));
  EXPECT_EQ(loaded->localMountPoint(), "/");
  auto now = loadOne(kUUID_A);
  VOG_ASSERT_OK(now);
  EXPECT_EQ(now->bucketName(), "renamed");
  EXPECT_EQ(now->ignoredRelativePathList(), std::vector<std::string>{"/tmp"});
  EXPECT_EQ(now->localMountPoint(), "/");
  // Recording the mount point again does nothing.
  remote->resetCallCounts();
  VOG_ASSERT_OK(loaded->updateLocalMountPointWithTargetConnectionDelegate(nullptr));
  // Not even a read is made: the unchanged mount point is recognised from the folder in memory
  // before any connection is used.
  EXPECT_EQ(remote->totalCallCount(), 0u);
}

TEST_F(BucketStoreTest, GlacierFolderMovesToTheDeletedAreaAndBack) {
  DictNode p = plistFor(kUUID_A, "vaulted", "/v");
  p.putInt(2, "StorageType");
  store(kUUID_A, p);
  auto b = loadOne(kUUID_A);
  VOG_ASSERT_OK(b);
  // A failed save leaves the live configuration where it was.
  remote->failCall(Op::WriteData, 1, Error("Test", 9, "write failed"));
  // The copy for the deleted area has to be written before the live file is removed, so a failed
  // write loses nothing. The date in memory must stay unset too, so that the object still matches
  // what is stored.
  ASSERT_FALSE(b->destroy());
  EXPECT_TRUE(fs::exists(fileFor(kUUID_A)));
  EXPECT_FALSE(b->plistDeletedDate());
  // The planned failure covered one write, so the same object can simply be asked again.
  VOG_ASSERT_OK(b->destroy());
  EXPECT_FALSE(fs::exists(fileFor(kUUID_A)));
  auto deleted = Bucket::deletedBucketsWithTarget(tgt, test::kComputerUUID, nullptr);
  ASSERT_TRUE(deleted) << deleted.error().description();
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_TRUE((*deleted)[0].plistDeletedDate());
  VOG_ASSERT_OK((*deleted)[0].undelete());
  EXPECT_FALSE(fs::exists(fileFor(kUUID_A, true)));
  auto back = loadOne(kUUID_A);
  VOG_ASSERT_OK(back);
  // The folder is read afresh from the destination, so this shows that the deletion date was
  // cleared in the stored copy and not just in memory.
  EXPECT_FALSE(back->plistDeletedDate());
  EXPECT_EQ(back->bucketName(), "vaulted");
}

TEST_F(BucketStoreTest, EditingOperationsOnALocalFolder) {
  test::ScratchDir local;
  const std::string root = local.path().string();
  // The directories must really exist, because collapsing and splitting ignored entries depends on
  // which children a directory has on disk.
  for (const char* d : {"a/x", "a/y", "b", "c/d/e"}) fs::create_directories(local.path() / d);
  store(kUUID_A, plistFor(kUUID_A, "f", root));
  auto b = loadOne(kUUID_A);
  VOG_ASSERT_OK(b);
  // Ignoring both children of /a ignores /a itself.
  VOG_ASSERT_OK(b->ignorePath(root + "/a/x"));
  EXPECT_EQ(b->ignoredRelativePaths(), (std::set<std::string>{"/a/x"}));
  VOG_ASSERT_OK(b->ignorePath(root + "/a/y"));
  EXPECT_EQ(b->ignoredRelativePaths(), (std::set<std::string>{"/a"}));
  // Unignoring one of them ignores its sibling instead.
  VOG_ASSERT_OK(b->unignorePath(root + "/a/x"));
  // The single entry "/a" covered both children, so it has to be split: it is removed and "/a/y"
  // is added, leaving "/a/x" included.
  EXPECT_EQ(b->ignoredRelativePaths(), (std::set<std::string>{"/a/y"}));
  VOG_ASSERT_OK(b->ignoreAllButPath(root + "/c/d/e"));
  // Siblings along the way down are ignored: "/a" and "/b" beside "/c". Below that, "d" and "e"
  // have no siblings, so nothing is added. The earlier "/a/y" is replaced by the wider "/a".
  EXPECT_EQ(b->ignoredRelativePaths(), (std::set<std::string>{"/a", "/b"}));
  // A path outside the folder is a caller's error and throws, unlike failures at the destination,
  // which come back in the result.
  EXPECT_THROW((void)b->ignorePath("/elsewhere"), std::logic_error);
  VOG_ASSERT_OK(b->detach());
  auto stored = loadOne(kUUID_A);
  VOG_ASSERT_OK(stored);
  EXPECT_TRUE(stored->skipDuringBackup());
  // The configuration read back holds the earlier ignore edits as well as the new skip flag, so
  // detaching does not reset the selection.
  EXPECT_EQ(stored->ignoredRelativePaths(), (std::set<std::string>{"/a", "/b"}));
  VOG_ASSERT_OK(b->attachToPath(root + "/c"));
  // Attaching renames the folder after the last component of its new path and clears the skip flag
  // that detaching had set.
  EXPECT_EQ(b->bucketName(), "c");
  EXPECT_FALSE(b->skipDuringBackup());
}

}  // namespace
}  // namespace vog
