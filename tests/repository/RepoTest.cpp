// Repo over the local-folder destination double: what it stores is checked by
// an independent reader (python3 hashlib derives the stretched key, openssl
// decrypts, zlib gunzips trees, and every object's ciphertext must hash to its
// name); damaged objects are refused on read; head moves write reflog entries
// that plistlib reads and wait, on a fake sleeper, for a destination that
// shows the new head late; pack-set compaction rewrites under-used packs and
// deletes nothing before the new packs are stored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "destinations/DigestTrust.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/Bucket.h"
#include "repository/DozeImpl.h"
#include "repository/LocalCacheFile.h"
#include "repository/MutableNode.h"
#include "repository/MutableTree.h"
#include "repository/ReflogEntry.h"
#include "repository/Repo.h"
#include "repository/VogSalt.h"
#include "groundwork/shared/Try.h"
#include "StorageTestSupport.h"
#include "support/LocalTargetConnection.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

using Op = test::LocalRemoteFS::Operation;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

constexpr const char* kRepoPassword = "correct horse \xE2\x82\xAC";

class RecordingDelegate : public RepoDelegate {
 public:
  struct Change {
    std::optional<BlobKey> from;
    BlobKey to;
    bool rewrite;
  };
  void headBlobKeyDidChange(Repo&, const std::optional<BlobKey>& from, const BlobKey& to, bool rewrite) override {
    changes.push_back({from, to, rewrite});
  }
  void headBlobKeyWasDeletedForRepo(Repo&) override { ++deletions; }
  void headMoveWasNotRecorded(Repo&, const BlobKey& to, const Error& error) override {
    notRecorded.emplace_back(to, error);
  }
  std::vector<Change> changes;
  std::vector<std::pair<BlobKey, Error>> notRecorded;
  int deletions = 0;
};

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(destination.path());
    remote = std::make_shared<test::LocalRemoteFS>(destination.path());
    test::LocalTargetConnection::installAsConnectionMaker(remote);
    auto created = VogSalt(target, test::kComputerUUID).createSaltWithTargetConnectionDelegate(nullptr);
    ASSERT_TRUE(created.has_value()) << created.error().description();
    salt = *created;
  }
  void TearDown() override { test::LocalTargetConnection::uninstallConnectionMaker(); }

  Bucket bucket(StorageType storageType = StorageType::S3) const {
    return Bucket(target, test::kBucketUUID, "folder", test::kComputerUUID, "/home/u/folder", std::nullopt,
                  storageType);
  }
  std::unique_ptr<Repo> openRepo(StorageType storageType = StorageType::S3) {
    auto repo = Repo::create(bucket(storageType), kRepoPassword, false, nullptr, nullptr, nullptr, &delegate);
    EXPECT_TRUE(repo.has_value()) << repo.error().description();
    if (!repo) return nullptr;
    RepoClock clock;
    clock.now = [this] { return now; };
    clock.sleep = [this](milliseconds d) {
      sleeps.push_back(std::chrono::duration_cast<seconds>(d).count());
      if (onSleep) onSleep(sleeps.size());
    };
    clock.stopRequested = [this] { return stop; };
    (*repo)->setClock(clock);
    return std::move(*repo);
  }
  fs::path headFile(Repo& repo) {
    auto path = dynamic_cast<DozeImpl&>(repo.doze()).masterPathForBucketUUID(test::kBucketUUID);
    return *remote->localPathForPath(*path);
  }
  // The head move reads the current head and, once it has written the new
  // one, reads it back at once: that read-back (the second read) fails.
  // The read right after the head write, in a repository that moved its
  // head before (the head is read once before the write) and whose pack
  // sets hold nothing to commit (the move commits them first).
  void failReadBack(Repo& repo) {
    VOG_EXPECT_OK(repo.treesPackSet().commit());
    VOG_EXPECT_OK(repo.blobsPackSet().commit());
    remote->failCall(Op::ContentsOfFile, remote->callCount(Op::ContentsOfFile) + 2,
                     Error("InjectedErrorDomain", -5, "read failed"));
  }
  BlobKey commitTo(Repo& repo, std::optional<BlobKey> parent, const std::vector<BlobKey>& dataKeys, Date when) {
    Tree::NodeMap nodes;
    for (std::size_t i = 0; i < dataKeys.size(); ++i) {
      nodes.emplace(fmt::format("file{}", i),
                    MutableNode({dataKeys[i]}, 10, std::nullopt, 0, std::nullopt, 0, 0, 0100644, 0, 0, 0, 0, 0, 1, 0,
                                0, 0, 0, 4096, 0, 0, std::nullopt, std::nullopt, 0, 0, false));
    }
    MutableTree tree(false, std::nullopt, 0, false, std::nullopt, 0, 0, 040755, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                     0, 4096, nodes);
    auto treeKey = repo.putTree(tree);
    VOG_EXPECT_OK(treeKey);
    Commit commit("me", "", parent, *treeKey, "file://host/home/u/folder", when, std::nullopt, false, true,
                  std::nullopt);
    auto key = repo.putCommit(commit);
    VOG_EXPECT_OK(key);
    return *key;
  }

  // A head for the folder, encrypted under the salt given (both copies of
  // this computer's salt, local and at the destination, set to it).
  void headUnder(const std::string& folder, const Bytes& under) {
    VOG_ASSERT_OK(LocalCacheFile::write(VogSalt(target, test::kComputerUUID).localPath(), under));
    VOG_ASSERT_OK(
        LocalCacheFile::write(*remote->localPathForPath(fmt::format("/bucket/{}/salt", test::kComputerUUID)), under));
    auto repo = Repo::create(
        Bucket(target, folder, "folder", test::kComputerUUID, "/home/u/" + folder, std::nullopt, StorageType::S3),
        kRepoPassword, false, nullptr, nullptr, nullptr, &delegate);
    ASSERT_TRUE(repo.has_value()) << repo.error().description();
    VOG_ASSERT_OK((*repo)->setHeadBlobKey(commitTo(**repo, std::nullopt, {}, now), false));
  }

  test::ScratchLibrary library;
  test::ScratchDir destination;
  std::shared_ptr<test::LocalRemoteFS> remote;
  Target target = test::makeTarget("http://127.0.0.1:9/bucket");
  Bytes salt;
  RecordingDelegate delegate;
  Date now = Date::fromSeconds(1711881000);  // 2024-03-31 10:30 UTC
  std::vector<std::int64_t> sleeps;
  std::function<void(std::size_t)> onSleep;
  bool stop = false;
};

// python3 finds each object at the destination (standalone file or inside a
// pack), checks that its bytes hash to the name, decrypts it with openssl
// under a key it derives itself, gunzips when asked, and prints the SHA-1 of
// the plaintext.
constexpr const char* kCheckScript = R"PY(
import hashlib, json, os, struct, subprocess, sys, zlib
root, pw, salt, manifest = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), json.load(open(sys.argv[4]))
data = hashlib.pbkdf2_hmac('sha1', pw, salt, 1000, 48)
m = b''; d = b''
while len(m) < 48:
    d = hashlib.sha1(d + data + salt).digest()
    for _ in range(999): d = hashlib.sha1(d).digest()
    m += d
key, iv = m[:32].hex(), m[32:48].hex()
objects = {}
def take_string(b, p):
    if b[p] == 0: return p + 1
    n = struct.unpack('>Q', b[p+1:p+9])[0]; return p + 9 + n
for dirpath, _, files in os.walk(root):
    for f in files:
        path = os.path.join(dirpath, f); b = open(path, 'rb').read()
        if f.endswith('.pack'):
            assert b[:4] == b'PACK' and hashlib.sha1(b[:-20]).digest() == b[-20:], path
            count = struct.unpack('>Q', b[8:16])[0]; p = 16
            for _ in range(count):
                p = take_string(b, p); p = take_string(b, p)
                n = struct.unpack('>Q', b[p:p+8])[0]; obj = b[p+8:p+8+n]; p += 8 + n
                objects[hashlib.sha1(obj).hexdigest()] = ('pack', obj)
        elif '/objects/' in path and len(f) == 40:
            objects[f] = ('alone', b)
for entry in manifest:
    place, ct = objects.get(entry['sha1'], (None, None))
    if ct is None: print('MISSING', entry['sha1']); continue
    if hashlib.sha1(ct).hexdigest() != entry['sha1']: print('BADNAME', entry['sha1']); continue
    plain = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', key, '-iv', iv], input=ct,
                           capture_output=True, check=True).stdout
    if entry['gunzip']: plain = zlib.decompress(plain, 31)
    print(place, entry['sha1'], hashlib.sha1(plain).hexdigest())
)PY";

TEST_F(RepoTest, StoredObjectsDecryptIndependentlyAndReadBack) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  // 65,519 plaintext bytes encrypt to 65,520 (packed); 65,520 to 65,536 (alone).
  const Bytes small = test::noiseBytes(100, 1, 1), packedEdge = test::noiseBytes(65519, 2, 1),
              aloneEdge = test::noiseBytes(65520, 3, 1), large = test::noiseBytes(300000, 4, 1);
  auto kSmall = repo->putData(small, false), kPackedEdge = repo->putData(packedEdge, false),
       kAloneEdge = repo->putData(aloneEdge, true), kLarge = repo->putData(large, false);
  ASSERT_TRUE(kSmall && kPackedEdge && kAloneEdge && kLarge);
  EXPECT_TRUE(kAloneEdge->compressed());
  const BlobKey head = commitTo(*repo, std::nullopt, {*kSmall, *kLarge}, now);
  VOG_ASSERT_OK(repo->setHeadBlobKey(head, false));

  auto commit = repo->commitForBlobKey(head);
  VOG_ASSERT_OK(commit);
  const BlobKey treeKey = commit->treeBlobKey();
  Bytes treeBytes = repo->treeForBlobKey(treeKey)->toData();

  test::ScratchDir dir;
  std::string manifest = "[";
  auto add = [&](const BlobKey& k, bool gunzip) {
    manifest += fmt::format("{}{{\"sha1\":\"{}\",\"gunzip\":{}}}", manifest.size() > 1 ? "," : "", k.sha1(),
                            gunzip ? "true" : "false");
  };
  for (const auto& k : {*kSmall, *kPackedEdge, *kAloneEdge, *kLarge, head}) add(k, false);
  add(treeKey, true);
  std::ofstream(dir.path() / "manifest.json") << manifest << "]";
  std::ofstream(dir.path() / "check.py") << kCheckScript;
  int status = -1;
  const std::string out = test::runCommand(
      fmt::format("/usr/bin/python3 {} {} {} {} {} 2>&1", test::shellQuoted((dir.path() / "check.py").string()),
                  test::shellQuoted(destination.path().string()),
                  StringExtra::hexStringWithData(Bytes(kRepoPassword, kRepoPassword + std::strlen(kRepoPassword))),
                  StringExtra::hexStringWithData(salt), test::shellQuoted((dir.path() / "manifest.json").string())),
      &status);
  ASSERT_EQ(status, 0) << out;
  auto line = [&](const char* place, const BlobKey& k, const Bytes& plain) {
    return fmt::format("{} {} {}\n", place, k.sha1(), *SHA1Hash::hashData(plain));
  };
  EXPECT_NE(out.find(line("pack", *kSmall, small)), std::string::npos) << out;
  EXPECT_NE(out.find(line("pack", *kPackedEdge, packedEdge)), std::string::npos) << out;
  EXPECT_NE(out.find(line("alone", *kAloneEdge, aloneEdge)), std::string::npos) << out;
  EXPECT_NE(out.find(line("alone", *kLarge, large)), std::string::npos) << out;
  EXPECT_NE(out.find(line("pack", treeKey, treeBytes)), std::string::npos) << out;
  EXPECT_NE(out.find(line("pack", head, commit->toData())), std::string::npos) << out;

  // A fresh repository reads everything back.
  auto again = openRepo();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->dataForBlobKey(*kSmall), small);
  EXPECT_EQ(*again->dataForBlobKey(*kPackedEdge), packedEdge);
  EXPECT_EQ(*again->dataForBlobKey(*kAloneEdge), aloneEdge);
  EXPECT_EQ(*again->dataForBlobKey(*kLarge), large);
  EXPECT_EQ(again->treeForBlobKey(treeKey)->toData(), treeBytes);
  EXPECT_EQ(*again->allCommitBlobKeys(), std::vector<BlobKey>{head});
  EXPECT_TRUE(again->containsBlobForBlobKey(*kSmall)->exists);
  EXPECT_TRUE(again->containsBlobForBlobKey(*kLarge)->exists);

  // Existing keys: the very key comes back and nothing is stored.
  const auto writes = remote->callCount(Op::WriteData);
  const BlobKey existing(*kLarge, StorageType::S3Glacier);
  const std::vector<BlobKey> existingKeys{existing};
  EXPECT_EQ(*again->putData(large, true, nullptr, &existingKeys), existing);
  EXPECT_EQ(remote->callCount(Op::WriteData), writes);
}

TEST_F(RepoTest, DamagedObjectsAreRefusedOnRead) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  const Bytes large = test::noiseBytes(200000, 7, 1);
  auto key = repo->putData(large, false);
  VOG_ASSERT_OK(key);
  const BlobKey head = commitTo(*repo, std::nullopt, {*key}, now);
  VOG_ASSERT_OK(repo->setHeadBlobKey(head, false));

  // Flip one byte of the standalone object in its last block: CBC decryption
  // of a damaged last block may well "succeed"; the SHA-1 check may not.
  const auto path = *remote->localPathForPath(*dynamic_cast<DozeImpl&>(repo->doze()).objectPathForSHA1(key->sha1(), StorageType::S3));
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(-20, std::ios::end);
  f.put('\x5a');
  f.close();
  auto fresh = openRepo();
  auto read = fresh->dataForBlobKey(*key);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().isErrorWithDomain(Repo::errorDomain(), -1)) << read.error().description();
  // Only what arrived is known, whether it was stored so or damaged on the way.
  EXPECT_EQ(read.error().description(), fmt::format("object {} is damaged: the bytes that arrived hash to {}",
                                                    key->sha1(), *SHA1Hash::hashData(test::readBytes(path))));

  // Packed objects: every pack byte at the destination and in the local cache
  // is damaged after the header; whatever the pack set does, no read returns
  // bytes that are not the object.
  for (const auto& root : {destination.path(), library.cache()}) {
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() != ".pack") continue;
      std::fstream p(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      p.seekp(200);
      p.put('\x01');
    }
  }
  auto third = openRepo();
  auto commit = third->commitForBlobKey(head);
  if (commit) {
    EXPECT_EQ(*third->putCommit(*commit), head);
  }  // only the true commit may come back
}

// With the salt gone from the destination while folders have heads there,
// a salt goes back only when it decrypts a head's commit: a stale local copy
// or a new salt is refused (naming the salt and the folder) and nothing is
// written; so is the right one while the password at hand is another; the
// right local copy is put back.
TEST_F(RepoTest, AMissingSaltGoesBackOnlyWhenItDecryptsAHead) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  VOG_ASSERT_OK(repo->setHeadBlobKey(commitTo(*repo, std::nullopt, {}, now), false));
  repo.reset();
  VogSalt vogSalt(target, test::kComputerUUID);
  const fs::path remoteSalt = *remote->localPathForPath(fmt::format("/bucket/{}/salt", test::kComputerUUID));
  ASSERT_TRUE(fs::remove(remoteSalt));
  Bytes stale = salt;
  stale[0] ^= 0xFF;
  const std::string passwordName = Bucket::encryptionPasswordNameForTarget(target);

  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), stale));
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, passwordName, test::kComputerUUID);
  auto refused = vogSalt.saltWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().isErrorWithDomain(VogSalt::errorDomain(), -1));
  EXPECT_NE(refused.error().description().find(StringExtra::hexStringWithData(stale)), std::string::npos)
      << refused.error().description();
  EXPECT_NE(refused.error().description().find(test::kBucketUUID), std::string::npos);
  EXPECT_FALSE(fs::exists(remoteSalt));
  EXPECT_FALSE(vogSalt.createSaltWithTargetConnectionDelegate(nullptr).has_value());
  EXPECT_FALSE(fs::exists(remoteSalt));

  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), salt));
  AppKeychain::shared().setEncryptionKeyInMemory("another password", passwordName, test::kComputerUUID);
  EXPECT_FALSE(vogSalt.saltWithTargetConnectionDelegate(nullptr).has_value());
  EXPECT_FALSE(fs::exists(remoteSalt));

  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, passwordName, test::kComputerUUID);
  EXPECT_EQ(vogSalt.saltWithTargetConnectionDelegate(nullptr).value(), salt);
  EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), salt);
}

// Whoever puts a salt where none was (or where a damaged one was) first
// removes this computer's cached object lists and pack sets: they may name
// objects deleted with the old set, and the next job in any process would
// skip storing them. Nothing else of the cache goes, nor another
// computer's, nor anything when the salt was there or the write is refused.
TEST_F(RepoTest, ASaltPutWhereNoneWasFirstRemovesThisComputersCachedObjectLists) {
  const fs::path cache = fs::path(UserLibrary::vogCachePath()) / test::kTargetUUID;
  constexpr const char* kOtherComputer = "22222222-3333-4444-5555-666666666666";
  const std::vector<fs::path> objectLists = {
      cache / test::kComputerUUID / "targetobjectset.dat",
      cache / test::kComputerUUID / "packsets" / "folder-trees" / "ab" / "cdef.index",
      cache / "glacier" / test::kComputerUUID / "targetobjectset.dat",
      cache / "glacier" / test::kComputerUUID / "packsets" / "folder-blobs" / "ab" / "cdef.pack",
  };
  const std::vector<fs::path> kept = {
      cache / test::kComputerUUID / "backedupfolders.txt",
      cache / test::kComputerUUID / "settled" / "folder.v2",
      cache / kOtherComputer / "targetobjectset.dat",
      cache / kOtherComputer / "packsets" / "folder-trees" / "ab" / "cdef.index",
  };
  const fs::path remoteSalt = *remote->localPathForPath(fmt::format("/bucket/{}/salt", test::kComputerUUID));
  VogSalt vogSalt(target, test::kComputerUUID);
  const std::string passwordName = Bucket::encryptionPasswordNameForTarget(target);
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, passwordName, test::kComputerUUID);
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<Result<Bytes>()> put;
    bool removed;
  } cases[] = {
      {"put back from the local copy", [&] { fs::remove(remoteSalt); },
       [&] { return vogSalt.saltWithTargetConnectionDelegate(nullptr); }, true},
      {"put back by saveSalt", [&] { fs::remove(remoteSalt); },
       [&]() -> Result<Bytes> {
         VOG_TRYV(vogSalt.saveSalt(salt, nullptr));
         return salt;
       },
       true},
      {"made by a set-up without a local copy",
       [&] {
         fs::remove(remoteSalt);
         fs::remove(vogSalt.localPath());
       },
       [&] { return vogSalt.createSaltWithTargetConnectionDelegate(nullptr); }, true},
      {"stored empty and repaired", [&] { test::writeFile(remoteSalt, std::string()); },
       [&] { return vogSalt.saltWithTargetConnectionDelegate(nullptr); }, true},
      {"there already", [] {}, [&] { return vogSalt.saltWithTargetConnectionDelegate(nullptr); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& path : objectLists) test::writeFile(path, std::string("cached"));
    for (const fs::path& path : kept) test::writeFile(path, std::string("cached"));
    c.before();
    auto put = c.put();
    ASSERT_TRUE(put.has_value()) << put.error().description();
    salt = *put;
    for (const fs::path& path : objectLists) EXPECT_EQ(fs::exists(path), !c.removed) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  }

  // A put-back refused (a head the salt does not decrypt) removes nothing.
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  VOG_ASSERT_OK(repo->setHeadBlobKey(commitTo(*repo, std::nullopt, {}, now), false));
  repo.reset();
  for (const fs::path& path : objectLists) test::writeFile(path, std::string("cached"));
  fs::remove(remoteSalt);
  Bytes stale = salt;
  stale[0] ^= 0xFF;
  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), stale));
  EXPECT_FALSE(vogSalt.saltWithTargetConnectionDelegate(nullptr).has_value());
  for (const fs::path& path : objectLists) EXPECT_TRUE(fs::exists(path)) << path;
}

// Without a local copy, one answer damaged on the way must not become the
// salt: it is kept only once two reads agree (and the head decrypts under it).
TEST_F(RepoTest, ASaltTakenFromTheDestinationIsKeptOnlyOnceTwoReadsAgree) {
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  VOG_ASSERT_OK(repo->setHeadBlobKey(commitTo(*repo, std::nullopt, {}, now), false));
  repo.reset();
  VogSalt vogSalt(target, test::kComputerUUID);
  auto flipped = [&](std::size_t at) {
    Bytes b = salt;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    std::map<std::uint64_t, Bytes> answers;  // by read, damaged on the way
    bool agrees;
  };
  const std::vector<Case> cases = {
      {"the first answer flipped", {{1, flipped(3)}}, true},
      {"the second answer flipped", {{2, flipped(3)}}, true},
      {"every answer another", {{1, flipped(1)}, {2, flipped(2)}, {3, flipped(3)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(vogSalt.localPath());
    remote->resetCallCounts();
    for (const auto& [read, bytes] : c.answers) remote->answerRead(read, bytes);
    auto answer = vogSalt.saltWithTargetConnectionDelegate(nullptr);
    if (!c.agrees) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().description(),
                fmt::format("the salt at the destination for computer {} read differently each time ({}, {}, {}); "
                            "not using it",
                            test::kComputerUUID, StringExtra::hexStringWithData(flipped(1)),
                            StringExtra::hexStringWithData(flipped(2)), StringExtra::hexStringWithData(flipped(3))));
      EXPECT_FALSE(fs::exists(vogSalt.localPath()));
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().description();
    EXPECT_EQ(*answer, salt);
    EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), salt);
  }
  // Reads that agree are believed: the salt opens the repository and reads its head.
  fs::remove(vogSalt.localPath());
  auto reopened = openRepo();
  ASSERT_TRUE(reopened);
  VOG_EXPECT_OK(reopened->headBlobKey());
}

// A local copy that differs from two agreeing reads of the destination's
// salt gives way when a head decrypts under the destination's salt and not
// under the copy (the copy is kept beside); a destination salt under which
// no head decrypts, while every head decrypts under the local copy, gives
// way to the local copy (and is kept beside it); otherwise the difference
// is told and nothing changes.
TEST_F(RepoTest, AStaleLocalSaltGivesWayToADestinationSaltThatDecryptsAHeadOrWhereNoHeadIs) {
  VogSalt vogSalt(target, test::kComputerUUID);
  const fs::path remoteSalt = *remote->localPathForPath(fmt::format("/bucket/{}/salt", test::kComputerUUID));
  Bytes stale = salt;
  stale[0] ^= 0xFF;
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  auto expectDiffers = [&](const Bytes& destination, const Bytes& local) {
    auto refused = vogSalt.saltWithTargetConnectionDelegate(nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().description(),
              fmt::format("salt at the destination ({}) differs from the local salt ({}) for computer {}",
                          StringExtra::hexStringWithData(destination), StringExtra::hexStringWithData(local),
                          test::kComputerUUID));
    EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), local);
    EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), destination);
  };

  // No head yet: neither salt encrypts a backup, and the destination's (two
  // reads agree on it) is taken; the local copy is kept beside it.
  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), stale));
  EXPECT_EQ(vogSalt.saltWithTargetConnectionDelegate(nullptr).value_or(Bytes{}), salt);
  EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), salt);
  EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), salt);
  EXPECT_EQ(test::readBytes(vogSalt.keptCopyPath(stale)), stale);
  fs::remove(vogSalt.keptCopyPath(stale));

  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), salt));
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  VOG_ASSERT_OK(repo->setHeadBlobKey(commitTo(*repo, std::nullopt, {}, now), false));
  repo.reset();

  // The head decrypts under the destination's salt only: the copy is
  // replaced, once, and kept beside.
  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), stale));
  EXPECT_EQ(vogSalt.saltWithTargetConnectionDelegate(nullptr).value(), salt);
  EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), salt);
  EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), salt);
  EXPECT_EQ(test::readBytes(vogSalt.keptCopyPath(stale)), stale);
  EXPECT_EQ(vogSalt.saltWithTargetConnectionDelegate(nullptr).value(), salt);
  fs::remove(vogSalt.keptCopyPath(stale));

  // One damaged answer is no agreement: the second read is the local salt.
  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), salt));
  remote->resetCallCounts();
  remote->answerRead(1, stale);
  EXPECT_EQ(vogSalt.saltWithTargetConnectionDelegate(nullptr).value(), salt);

  // Without the password nothing can be told either.
  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), stale));
  AppKeychain::shared().setEncryptionKeyInMemory("another password", Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  expectDiffers(salt, stale);
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);

  // The destination's salt replaced by another set-up that left it there:
  // while the password cannot tell, nothing changes.
  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), salt));
  VOG_ASSERT_OK(LocalCacheFile::write(remoteSalt, stale));
  AppKeychain::shared().setEncryptionKeyInMemory("another password", Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  expectDiffers(stale, salt);
  // Every head (the only one) decrypts under the local copy and none under
  // the destination's salt: the local copy goes back in its place, and the
  // salt it replaces is kept beside it.
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  EXPECT_EQ(vogSalt.saltWithTargetConnectionDelegate(nullptr).value_or(Bytes{}), salt);
  EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), salt);
  EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), salt);
  EXPECT_EQ(test::readBytes(vogSalt.keptCopyPath(stale)), stale);
}

// Before a head move, a salt at the destination that is not the one the
// job encrypts under moves no head. It is told as another set-up's only on
// evidence: a head decrypts under it, or two reads that agree on it still
// read so after a wait. Answers that disagree are told as such; the job's
// own salt read after a wait shows the others were stale, and the head may
// move.
TEST_F(RepoTest, ASaltOtherThanTheJobsBeforeAHeadMoveIsToldAsARaceOnlyOnEvidence) {
  VogSalt vogSalt(target, test::kComputerUUID);
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  const std::string saltPath = fmt::format("/bucket/{}/salt", test::kComputerUUID);
  Bytes other = salt;
  other[0] ^= 0x5A;
  Bytes third = salt;
  third[3] ^= 0x0F;
  const std::string hex = StringExtra::hexStringWithData(salt);
  const std::string otherHex = StringExtra::hexStringWithData(other);
  const std::string headUnderOther = "00000000-0000-4000-8000-0000000000AA";
  auto raced = [&](std::string_view evidence) {
    return fmt::format(
        "the salt at the destination for computer {} is now {}, not {}, the salt this backup was made under ({}): "
        "another set-up of this computer wrote its own salt at the same time, and this backup could not be restored "
        "with the salt now there; no head was moved; set this computer up at that destination from one place only",
        test::kComputerUUID, otherHex, hex, evidence);
  };
  auto disagreed = [&](std::string_view reads) {
    return fmt::format(
        "the salt at the destination for computer {} read as {}, not as {}, the salt this backup was made under: the "
        "reads of the salt disagree, and nothing shows another set-up at work; no head was moved, and the next backup "
        "checks the salt again",
        test::kComputerUUID, reads, hex);
  };
  struct Case {
    const char* name;
    std::vector<Bytes> reads;  // then the stored salt (the job's)
    bool headUnderIt;
    std::optional<std::string> refusal;
    std::vector<std::int64_t> waits;
  };
  const Case cases[] = {
      {"another salt once", {other}, false, std::nullopt, {}},
      {"another salt twice, the job's after a wait", {other, other}, false, std::nullopt, {5}},
      {"another salt before and after a wait", {other, other, other}, false, raced("it read so again after 5 s"), {5}},
      {"two other salts",
       {other, third},
       false,
       disagreed(fmt::format("{}, then as {}", otherHex, StringExtra::hexStringWithData(third))),
       {}},
      {"another salt twice, a third after a wait",
       {other, other, third},
       false,
       disagreed(fmt::format("{}, then as {}, then as {}", otherHex, otherHex, StringExtra::hexStringWithData(third))),
       {5}},
      // Last: the head stays.
      {"another salt twice, a head under it",
       {other, other},
       true,
       raced(fmt::format("the head of folder {} decrypts under it", headUnderOther)),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.headUnderIt) {
      ASSERT_NO_FATAL_FAILURE(headUnder(headUnderOther, other));
      VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), salt));
      VOG_ASSERT_OK(LocalCacheFile::write(*remote->localPathForPath(saltPath), salt));
    }
    std::size_t answered = 0;
    remote->answerReadsOfPath(saltPath, [&](const Bytes&) -> std::optional<Bytes> {
      if (answered == c.reads.size()) return std::nullopt;
      return c.reads[answered++];
    });
    std::vector<std::int64_t> waits;
    RepoClock clock;
    clock.sleep = [&](milliseconds d) { waits.push_back(std::chrono::duration_cast<seconds>(d).count()); };
    auto confirmed = vogSalt.confirmBeforeHeadMove(salt, nullptr, clock);
    remote->answerReadsOfPath(saltPath, nullptr);
    EXPECT_EQ(waits, c.waits);
    if (c.refusal) {
      ASSERT_FALSE(confirmed.has_value());
      EXPECT_EQ(confirmed.error().description(), *c.refusal);
    } else {
      VOG_EXPECT_OK(confirmed);
    }
    EXPECT_EQ(*LocalCacheFile::read(*remote->localPathForPath(saltPath)).value(), salt);
  }
}

// Right after a job's first head write the salt is read again. Another
// set-up's salt that landed between the check before the write and the
// write, under which no head decrypts, gives way at once to the job's own
// (the other kept beside the local copy), and the job says so; one under
// which that set-up backed up already stays, and the job says the backups
// are now under two salts; a salt gone, or reads that disagree, are told.
// The head stays written in every case.
TEST_F(RepoTest, AnotherSetUpsSaltRightAfterTheFirstHeadWriteGivesWayWhereNoHeadIsUnderIt) {
  VogSalt vogSalt(target, test::kComputerUUID);
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  ASSERT_NO_FATAL_FAILURE(headUnder(test::kBucketUUID, salt));
  const std::string saltPath = fmt::format("/bucket/{}/salt", test::kComputerUUID);
  const fs::path remoteSalt = *remote->localPathForPath(saltPath);
  Bytes other = salt;
  other[0] ^= 0x5A;
  const std::string hex = StringExtra::hexStringWithData(salt);
  const std::string otherHex = StringExtra::hexStringWithData(other);

  // The job's own salt: nothing to do.
  auto same = vogSalt.confirmAfterHeadWrite(salt, "Docs (/home/u/Docs)", nullptr);
  ASSERT_TRUE(same.has_value()) << same.error().description();
  EXPECT_FALSE(same->has_value());

  // Another set-up's salt, no head under it: the job's goes back.
  VOG_ASSERT_OK(LocalCacheFile::write(remoteSalt, other));
  auto putBack = vogSalt.confirmAfterHeadWrite(salt, "Docs (/home/u/Docs)", nullptr);
  ASSERT_TRUE(putBack.has_value()) << putBack.error().description();
  EXPECT_EQ(putBack->value_or(""),
            fmt::format("the salt at the destination for computer {} became {} between this backup's check and the "
                        "write of the head of folder Docs (/home/u/Docs): another set-up of this computer wrote its "
                        "own salt at the same time, and no head decrypts under it; the salt this backup was made under "
                        "({}) was put back at once (the other is kept at {}); set this computer up at that destination "
                        "from one place only",
                        test::kComputerUUID, otherHex, hex, vogSalt.keptCopyPath(other)));
  EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), salt);
  EXPECT_EQ(test::readBytes(vogSalt.keptCopyPath(other)), other);
  EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), salt);

  // Reads that disagree, and a salt gone, are told; nothing is written.
  std::size_t answered = 0;
  remote->answerReadsOfPath(saltPath, [&](const Bytes&) -> std::optional<Bytes> {
    return answered++ == 0 ? std::optional<Bytes>(other) : std::nullopt;
  });
  auto disagreeing = vogSalt.confirmAfterHeadWrite(salt, "Docs (/home/u/Docs)", nullptr);
  remote->answerReadsOfPath(saltPath, nullptr);
  VOG_EXPECT_OK(disagreeing);  // the second read is the job's own: the first was stale
  answered = 0;
  Bytes third = other;
  third[1] ^= 0x01;
  remote->answerReadsOfPath(saltPath,
                            [&](const Bytes&) -> std::optional<Bytes> { return answered++ == 0 ? other : third; });
  disagreeing = vogSalt.confirmAfterHeadWrite(salt, "Docs (/home/u/Docs)", nullptr);
  remote->answerReadsOfPath(saltPath, nullptr);
  ASSERT_FALSE(disagreeing.has_value());
  EXPECT_EQ(disagreeing.error().description(),
            fmt::format("the salt at the destination for computer {} read as {}, then as {}, right after the head of "
                        "folder Docs (/home/u/Docs) was written under {}: the reads of the salt disagree; that head "
                        "stays, and the next backup checks the salt again",
                        test::kComputerUUID, otherHex, StringExtra::hexStringWithData(third), hex));
  ASSERT_TRUE(fs::remove(remoteSalt));
  // Absence on reads proves nothing, and the backup was made: nothing fails, nothing is written.
  auto gone = vogSalt.confirmAfterHeadWrite(salt, "Docs (/home/u/Docs)", nullptr);
  VOG_EXPECT_OK(gone);
  EXPECT_FALSE(fs::exists(remoteSalt));

  // Another set-up's salt under which it backed up already: both stay.
  const std::string theirs = "00000000-0000-4000-8000-0000000000BB";
  ASSERT_NO_FATAL_FAILURE(headUnder(theirs, other));
  VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), salt));
  auto twoSalts = vogSalt.confirmAfterHeadWrite(salt, "Docs (/home/u/Docs)", nullptr);
  ASSERT_FALSE(twoSalts.has_value());
  EXPECT_EQ(twoSalts.error().description(),
            fmt::format("the salt at the destination for computer {} is now {}, not {}, under which the head of folder "
                        "Docs (/home/u/Docs) was just written: another set-up of this computer wrote its own salt at "
                        "the same time and backed up under it (the head of folder {} decrypts under it); this "
                        "computer's backups are now under two salts, and that head restores only with the local salt; "
                        "set this computer up at that destination from one place only",
                        test::kComputerUUID, otherHex, hex, theirs));
  EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), other);
}

// Which salt the heads stand for is told by every encrypted head, not the
// first one found: a head that a damaged local copy encrypted (its folder
// listed first) does not keep that copy while more heads decrypt under the
// destination's salt. A tie tells nothing.
TEST_F(RepoTest, EveryHeadCountsWhenALocalSaltDiffersFromTheDestinations) {
  VogSalt vogSalt(target, test::kComputerUUID);
  const fs::path remoteSalt = *remote->localPathForPath(fmt::format("/bucket/{}/salt", test::kComputerUUID));
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  Bytes damaged = salt;
  damaged[7] ^= 0x10;
  const std::string firstListed = "00000000-0000-4000-8000-000000000001";
  const std::string lastListed = "FFFFFFFF-0000-4000-8000-000000000002";
  headUnder(firstListed, damaged);
  headUnder(test::kBucketUUID, salt);
  headUnder(lastListed, salt);
  auto withCopies = [&](const Bytes& destination, const Bytes& local) {
    VOG_EXPECT_OK(LocalCacheFile::write(remoteSalt, destination));
    VOG_EXPECT_OK(LocalCacheFile::write(vogSalt.localPath(), local));
    return vogSalt.saltWithTargetConnectionDelegate(nullptr);
  };

  EXPECT_EQ(withCopies(salt, damaged).value_or(Bytes{}), salt);
  EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), salt);
  // The copy replaced decrypts a head: it is kept, under its own name.
  EXPECT_EQ(test::readBytes(vogSalt.keptCopyPath(damaged)), damaged);

  ASSERT_TRUE(
      remote->removeItemAtPath(fmt::format("/bucket/{}/bucketdata/{}", test::kComputerUUID, lastListed), nullptr)
          .has_value());
  auto tie = withCopies(salt, damaged);
  ASSERT_FALSE(tie.has_value());
  EXPECT_NE(tie.error().description().find("differs from the local salt"), std::string::npos)
      << tie.error().description();
  EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), damaged);
  EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), salt);
}

// A head of this computer that decrypts under no salt at hand (damaged, or
// copied from elsewhere) is no sign of a race and keeps no salt from going
// back where none is: every head counts, whichever folder sorts first.
// With the salt gone from the destination, the local copy, which decrypts
// the other head, goes back and nothing is told as a race.
TEST_F(RepoTest, AForeignHeadNeitherKeepsTheSaltFromGoingBackNorIsToldAsARace) {
  VogSalt vogSalt(target, test::kComputerUUID);
  const fs::path remoteSalt = *remote->localPathForPath(fmt::format("/bucket/{}/salt", test::kComputerUUID));
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  Bytes foreign = salt;
  foreign[5] ^= 0x21;
  ASSERT_NO_FATAL_FAILURE(headUnder(test::kBucketUUID, salt));
  for (const char* foreignFolder : {"00000000-0000-4000-8000-000000000001", "FFFFFFFF-0000-4000-8000-000000000002"}) {
    SCOPED_TRACE(foreignFolder);
    ASSERT_NO_FATAL_FAILURE(headUnder(foreignFolder, foreign));
    ASSERT_TRUE(fs::remove(remoteSalt));
    VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), salt));
    auto read = vogSalt.saltWithTargetConnectionDelegate(nullptr);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(*read, salt);
    EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), salt);
    ASSERT_TRUE(
        remote->removeItemAtPath(fmt::format("/bucket/{}/bucketdata/{}", test::kComputerUUID, foreignFolder), nullptr)
            .has_value());
  }
}

// Two whole salts at one path (a drive that lets names repeat; two set-ups
// raced): without a local copy, the one under which the heads decrypt is
// taken, not the one the service serves first, and once confirmed it is
// the only one left.
TEST_F(RepoTest, OfSeveralSaltCopiesTheOneThatDecryptsTheHeadsIsTakenAndKept) {
  VogSalt vogSalt(target, test::kComputerUUID);
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  VOG_ASSERT_OK(repo->setHeadBlobKey(commitTo(*repo, std::nullopt, {}, now), false));
  repo.reset();
  const std::string saltPath = fmt::format("/bucket/{}/salt", test::kComputerUUID);
  const fs::path remoteSalt = *remote->localPathForPath(saltPath);
  Bytes other = salt;
  other[3] ^= 0x40;
  VOG_ASSERT_OK(LocalCacheFile::write(remoteSalt, other));
  remote->setOtherCopies(saltPath, {Bytes{}, salt});
  fs::remove(vogSalt.localPath());

  auto taken = vogSalt.saltWithTargetConnectionDelegate(nullptr);
  ASSERT_TRUE(taken.has_value()) << taken.error().description();
  EXPECT_EQ(*taken, salt);
  EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), salt);
  EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), salt);
  EXPECT_EQ(remote->contentsOfEveryCopyOfFileAtPath(saltPath, nullptr).value_or(std::vector<Bytes>{}),
            std::vector<Bytes>{salt});
}

// A head that names a commit which never existed (one hex digit changed at
// rest) tells nothing of a salt; the folder's other commits and trees do:
// those its reflog names, or, with the reflog gone, those its trees packs
// hold (more than are tried). Without a local copy, a destination salt
// under which none of them decrypts is refused in words that say so, and
// the right one is taken; a local copy under which none decrypts is not put
// where the destination has no salt, and the right one is.
TEST_F(RepoTest, AHeadNamingNoStoredCommitTellsNothingOfTheSaltWhileTheFoldersOtherCommitsDo) {
  VogSalt vogSalt(target, test::kComputerUUID);
  const fs::path remoteSalt = *remote->localPathForPath(fmt::format("/bucket/{}/salt", test::kComputerUUID));
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  std::optional<BlobKey> head;
  for (int i = 0; i < 20; ++i) {
    head = commitTo(*repo, head, {}, Date::fromSeconds(now.timeIntervalSince1970() + i));
    if (i % 5 == 4) {
      VOG_ASSERT_OK(repo->setHeadBlobKey(*head, false));
    }
  }
  const fs::path headPath = headFile(*repo);
  repo.reset();
  std::string named = head->sha1();
  named[7] = named[7] == '0' ? '1' : '0';
  test::writeFile(headPath, named + "Y");
  const fs::path reflog = *remote->localPathForPath(
      fmt::format("/bucket/{}/bucketdata/{}/refs/logs/master", test::kComputerUUID, test::kBucketUUID));
  ASSERT_TRUE(fs::is_directory(reflog));
  const fs::path reflogAside = destination.path() / "reflog-aside";
  Bytes other = salt;
  for (std::uint8_t& byte : other) byte ^= 0x5A;

  enum class How { NoLocalCopy, PutBack };
  struct Case {
    const char* name;
    bool reflogGone;
    How how;
    bool right;
  };
  for (const Case& c : {Case{"another salt there, no local copy", false, How::NoLocalCopy, false},
                        Case{"another salt there, no local copy, no reflog", true, How::NoLocalCopy, false},
                        Case{"the salt there, no local copy", false, How::NoLocalCopy, true},
                        Case{"the salt there, no local copy, no reflog", true, How::NoLocalCopy, true},
                        Case{"none there, another local copy", false, How::PutBack, false},
                        Case{"none there, another local copy, no reflog", true, How::PutBack, false},
                        Case{"none there, the local copy", true, How::PutBack, true}}) {
    SCOPED_TRACE(c.name);
    if (c.reflogGone != fs::exists(reflogAside)) {
      fs::rename(c.reflogGone ? reflog : reflogAside, c.reflogGone ? reflogAside : reflog);
    }
    const Bytes tried = c.right ? salt : other;
    fs::remove(vogSalt.localPath());
    if (c.how == How::NoLocalCopy) {
      VOG_ASSERT_OK(LocalCacheFile::write(remoteSalt, tried));
    } else {
      fs::remove(remoteSalt);
      VOG_ASSERT_OK(LocalCacheFile::write(vogSalt.localPath(), tried));
    }
    auto answer = vogSalt.saltWithTargetConnectionDelegate(nullptr);
    if (c.right) {
      ASSERT_TRUE(answer.has_value()) << answer.error().description();
      EXPECT_EQ(*answer, salt);
      EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), salt);
      EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), salt);
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << "a salt that decrypts nothing of the folder was taken";
    const std::string why =
        fmt::format("its head could not be read (its commit {} is in none of the folder's packs)", named);
    if (c.how == How::NoLocalCopy) {
      EXPECT_TRUE(answer.error().description().starts_with(fmt::format(
          "the salt at the destination for computer {} ({}) decrypts nothing stored of folder {} there: {}, and none "
          "of the ",
          test::kComputerUUID, StringExtra::hexStringWithData(other), test::kBucketUUID, why)))
          << answer.error().description();
      EXPECT_NE(answer.error().description().find("not taking it, and nothing is stored under it"), std::string::npos)
          << answer.error().description();
      EXPECT_FALSE(fs::exists(vogSalt.localPath()));
      EXPECT_EQ(*LocalCacheFile::read(remoteSalt).value(), other);
    } else {
      EXPECT_EQ(answer.error().description().rfind(
                    fmt::format("no salt at the destination for computer {}, and the salt to put there ({}) does not "
                                "decrypt the ",
                                test::kComputerUUID, StringExtra::hexStringWithData(other)),
                    0),
                0u)
          << answer.error().description();
      EXPECT_NE(answer.error().description().find(
                    fmt::format("commits and trees of folder {} that were read ({})", test::kBucketUUID, why)),
                std::string::npos)
          << answer.error().description();
      EXPECT_FALSE(fs::exists(remoteSalt));
    }
  }
}

// A salt read without a local copy believes a 404 only when the next read
// says so too; a set-up whose new salt meets another one says so in those
// words, not as a local copy.
TEST_F(RepoTest, ASaltReadBelievesAMissingSaltOnlyTwiceAndANewSaltIsCalledSo) {
  VogSalt vogSalt(target, test::kComputerUUID);
  const Error missing(test::LocalRemoteFS::kErrorDomain, ErrorCode::NotFound, "no such file");
  for (std::uint64_t falseRead : {1, 2}) {
    SCOPED_TRACE(falseRead);
    fs::remove(vogSalt.localPath());
    remote->resetCallCounts();
    remote->failCall(Op::ContentsOfFile, falseRead, missing);
    auto read = vogSalt.saltWithTargetConnectionDelegate(nullptr);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(*read, salt);
    EXPECT_EQ(*LocalCacheFile::read(vogSalt.localPath()).value(), salt);
  }
  // Gone on two reads in a row: it is missing.
  fs::remove(vogSalt.localPath());
  remote->resetCallCounts();
  remote->failCall(Op::ContentsOfFile, 1, missing);
  remote->failCall(Op::ContentsOfFile, 2, missing);
  auto gone = vogSalt.saltWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), ErrorCode::NotFound);

  auto made = vogSalt.createSaltWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(
      made.error().description().starts_with(fmt::format("salt at the destination ({}) differs from the salt "
                                                         "just made here (",
                                                         StringExtra::hexStringWithData(salt))))
      << made.error().description();
  EXPECT_EQ(made.error().description().find("local"), std::string::npos);
}

// Two set-ups of one computer on a server that takes no create-only write:
// the other one wrote its salt and backed up between this one's checks and
// its plain write. The plain write is told as what it did to the other
// one's backup, not taken as a success; the salt it wrote decrypts no head
// and goes again, so that the other one puts its own back.
TEST_F(RepoTest, APlainSaltWriteThatCutsOffAnotherSetUpsBackupIsToldAsSuch) {
  VogSalt vogSalt(target, test::kComputerUUID);
  AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                 test::kComputerUUID);
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  VOG_ASSERT_OK(repo->setHeadBlobKey(commitTo(*repo, std::nullopt, {}, now), false));
  repo.reset();
  // The other set-up's salt and backup, not there yet when this one looks.
  const fs::path computer = *remote->localPathForPath(fmt::format("/bucket/{}", test::kComputerUUID));
  const fs::path aside = destination.path() / "aside";
  fs::rename(computer, aside);
  fs::remove(vogSalt.localPath());
  remote->resetCallCounts();
  remote->failCall(Op::CreateData, 1,
                   Error("S3ServiceErrorDomain", ErrorCode::ConditionRefused,
                         "the destination does not take create-only writes of the salt (Not Implemented)"));
  remote->beforeCall(Op::WriteData, 1, [&] { fs::rename(aside, computer); });
  Bytes mine = salt;
  mine[0] ^= 0xFF;
  auto saved = vogSalt.saveSalt(mine, nullptr);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().description(),
            fmt::format("the salt for computer {0} was put at the destination with a plain write (the destination "
                        "takes no create-only write), and the head of folder {1} does not decrypt under it: another "
                        "set-up of this computer wrote its own salt at the same time, and that folder's backups "
                        "cannot be restored with the salt now there; set this computer up at that destination from "
                        "one place only. The salt written here decrypts no head there and was removed again, so "
                        "that the set-up that made those backups puts its own back at its next backup",
                        test::kComputerUUID, test::kBucketUUID));
  EXPECT_FALSE(fs::exists(vogSalt.localPath()));
  EXPECT_FALSE(fs::exists(computer / "salt"));
  remote->clearFaults();
  VOG_ASSERT_OK(vogSalt.saveSalt(salt, nullptr));
  EXPECT_EQ(test::readBytes(computer / "salt"), salt);
}

// A service whose listed digest is not of the bytes it serves (a drive
// behind a gateway): the salt is taken where something vouches for its
// bytes (the salt just made and written here, the local copy, a head that
// decrypts under it) and refused, naming both causes, where nothing does.
TEST_F(RepoTest, ASaltWhoseListedDigestIsNotOfItsBytesIsTakenWhereSomethingVouchesForIt) {
  DigestTrust::forgetForTesting();
  remote->sendDigestsNotOfTheBytes(true);
  auto forgetWhatTheServiceShowed = [&] {
    DigestTrust::forgetForTesting();
    fs::remove(DigestTrust::notePath(target));
  };
  constexpr const char* kOtherComputer = "22222222-3333-4444-5555-666666666666";
  VogSalt otherComputer(target, kOtherComputer);
  auto made = otherComputer.createSaltWithTargetConnectionDelegate(nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().description();
  EXPECT_FALSE(DigestTrust::digestsAreOfTheBytes(target));

  VogSalt vogSalt(target, test::kComputerUUID);
  struct Case {
    const char* name;
    bool localCopy;
    bool head;
  };
  for (const Case& c : {Case{"the local copy", true, false}, Case{"nothing", false, false},
                        Case{"a head that decrypts under it", false, true}}) {
    SCOPED_TRACE(c.name);
    if (c.head) {
      test::writeFile(vogSalt.localPath(), salt);
      AppKeychain::shared().setEncryptionKeyInMemory(kRepoPassword, Bucket::encryptionPasswordNameForTarget(target),
                                                     test::kComputerUUID);
      auto repo = openRepo();
      ASSERT_TRUE(repo);
      VOG_ASSERT_OK(repo->setHeadBlobKey(commitTo(*repo, std::nullopt, {}, now), false));
    }
    if (!c.localCopy) fs::remove(vogSalt.localPath());
    forgetWhatTheServiceShowed();
    auto read = vogSalt.saltWithTargetConnectionDelegate(nullptr);
    if (!c.localCopy && !c.head) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code(), ErrorCode::DigestMismatch);
      EXPECT_EQ(read.error().description(),
                "the md5Checksum the service listed (0123456789abcdef0123456789abcdef) is not the MD5 of the salt "
                "that arrived: either the bytes were damaged on the way, or something between changed them");
      EXPECT_FALSE(fs::exists(vogSalt.localPath()));
      EXPECT_TRUE(DigestTrust::digestsAreOfTheBytes(target));
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(*read, salt);
    EXPECT_EQ(test::readBytes(vogSalt.localPath()), salt);
    EXPECT_FALSE(DigestTrust::digestsAreOfTheBytes(target));
  }
  DigestTrust::forgetForTesting();
}

TEST_F(RepoTest, HeadMovesWriteReflogEntriesAndWaitForTheDestination) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  auto noHead = repo->headBlobKey();
  ASSERT_FALSE(noHead.has_value());
  EXPECT_TRUE(noHead.error().isErrorWithDomain(Repo::errorDomain(), -2));

  // plistlib reads the reflog entries; two moves within one second keep
  // both entries.
  const std::string script =
      "import os,plistlib,sys\n"
      "for dp,_,fs in sorted(os.walk(sys.argv[1])):\n"
      "  if not dp.endswith('/refs/logs/master'): continue\n"
      "  for f in sorted(fs):\n"
      "    d=plistlib.load(open(os.path.join(dp,f),'rb'))\n"
      "    print(list(d.keys()), d.get('oldHeadSHA1'), d['oldHeadStretchKey'], d['newHeadSHA1'], "
      "d['newHeadStretchKey'], d['isRewrite'])\n";
  auto reflog = [&] {
    int status = -1;
    const std::string out = test::runPython(script, test::shellQuoted(destination.path().string()), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  const std::string keysNoOld = "['oldHeadStretchKey', 'newHeadSHA1', 'newHeadStretchKey', 'isRewrite']";
  const std::string keysOld = "['oldHeadSHA1', 'oldHeadStretchKey', 'newHeadSHA1', 'newHeadStretchKey', 'isRewrite']";

  // First head: no old head in the entry or for the delegate. The
  // destination shows it at once, so the move waits for nothing.
  const BlobKey first = commitTo(*repo, std::nullopt, {}, now);
  VOG_ASSERT_OK(repo->setHeadBlobKey(first, false));
  EXPECT_TRUE(sleeps.empty());
  ASSERT_EQ(delegate.changes.size(), 1u);
  EXPECT_FALSE(delegate.changes[0].from.has_value());
  EXPECT_EQ(delegate.changes[0].to, first);
  std::string out = reflog();
  EXPECT_NE(out.find(fmt::format("{} None False {} True False", keysNoOld, first.sha1())), std::string::npos) << out;

  // Second head: the read-back at once fails, the destination then shows the
  // old head at the read right after the reflog entry and for three
  // re-reads, and fails one more; the move waits 2, 4, 8, 16, 30 s and then
  // succeeds.
  const std::string oldText = first.sha1() + "Y";
  const BlobKey second = commitTo(*repo, first, {}, now.addingSeconds(60));
  const std::string headPath = *dynamic_cast<DozeImpl&>(repo->doze()).masterPathForBucketUUID(test::kBucketUUID);
  remote->answerReadsOfPath(headPath, [&](const Bytes&) -> std::optional<Bytes> {
    return sleeps.empty() ? std::optional<Bytes>(bytesFromString(oldText)) : std::nullopt;
  });
  sleeps.clear();
  failReadBack(*repo);
  onSleep = [&](std::size_t n) {
    if (n <= 3) test::writeFile(headFile(*repo), oldText);
    if (n == 4)
      remote->failCall(Op::ContentsOfFile, remote->callCount(Op::ContentsOfFile) + 1,
                       Error("InjectedErrorDomain", -5, "read failed"));
    if (n == 5) test::writeFile(headFile(*repo), second.sha1() + "Y");
  };
  VOG_ASSERT_OK(repo->setHeadBlobKey(second, true));
  remote->answerReadsOfPath(headPath, nullptr);
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{2, 4, 8, 16, 30}));
  ASSERT_EQ(delegate.changes.size(), 2u);
  EXPECT_EQ(delegate.changes[1].from, first);
  EXPECT_TRUE(delegate.changes[1].rewrite);

  // The same head again: nothing is written, waited for or reported.
  onSleep = nullptr;
  sleeps.clear();
  const auto writes = remote->callCount(Op::WriteData);
  VOG_ASSERT_OK(repo->setHeadBlobKey(second, false));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(remote->callCount(Op::WriteData), writes);
  EXPECT_EQ(delegate.changes.size(), 2u);

  out = reflog();
  EXPECT_NE(out.find(fmt::format("{} {} True {} True True", keysOld, first.sha1(), second.sha1())), std::string::npos)
      << out;
  auto& doze = repo->doze();
  auto ids = doze.reflogEntryIdsForBucketUUID(test::kBucketUUID);
  VOG_ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_NE(out.find(fmt::format("{} None False {} True False", keysNoOld, first.sha1())), std::string::npos) << out;
  auto entry = ReflogEntry::create(ids->back(), *doze.reflogEntryWithId(ids->back(), test::kBucketUUID));
  VOG_ASSERT_OK(entry);
  EXPECT_TRUE(entry->newHeadBlobKey().isEqualToBlobKey(first) || entry->newHeadBlobKey().isEqualToBlobKey(second));

  VOG_ASSERT_OK(repo->deleteHeadBlobKey());
  EXPECT_EQ(delegate.deletions, 1);
}

TEST_F(RepoTest, HeadMoveGivesUpAfterTwentyOneRereadsOrWhenStopped) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  const BlobKey first = commitTo(*repo, std::nullopt, {}, now);
  VOG_ASSERT_OK(repo->setHeadBlobKey(first, false));
  const BlobKey second = commitTo(*repo, first, {}, now.addingSeconds(60));

  // The old head, from the read right after the reflog entry on.
  const std::string headPath = *dynamic_cast<DozeImpl&>(repo->doze()).masterPathForBucketUUID(test::kBucketUUID);
  remote->answerReadsOfPath(headPath, [&](const Bytes&) -> std::optional<Bytes> {
    return sleeps.empty() ? std::optional<Bytes>(bytesFromString(first.sha1() + "Y")) : std::nullopt;
  });
  sleeps.clear();
  failReadBack(*repo);
  onSleep = [&](std::size_t) { test::writeFile(headFile(*repo), first.sha1() + "Y"); };
  auto gaveUp = repo->setHeadBlobKey(second, false);
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_TRUE(gaveUp.error().isErrorWithDomain(Repo::errorDomain(), -19)) << gaveUp.error().description();
  EXPECT_EQ(sleeps.size(), 21u);
  std::int64_t total = 0;
  for (auto s : sleeps) total += s;
  EXPECT_EQ(total, 540);
  EXPECT_EQ(delegate.changes.size(), 1u);

  sleeps.clear();
  failReadBack(*repo);
  onSleep = [&](std::size_t n) {
    test::writeFile(headFile(*repo), first.sha1() + "Y");
    if (n == 2) stop = true;
  };
  auto stopped = repo->setHeadBlobKey(second, false);
  remote->answerReadsOfPath(headPath, nullptr);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().isErrorWithDomain(Repo::errorDomain(), -7)) << stopped.error().description();
  EXPECT_EQ(sleeps.size(), 2u);

  // No old head and a read error other than "not found": the move ends at once.
  stop = false;
  ASSERT_TRUE(fs::remove(headFile(*repo)));
  repo->startFrom(HeadBase{});
  sleeps.clear();
  onSleep = nullptr;
  failReadBack(*repo);
  auto failed = repo->setHeadBlobKey(second, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().domain(), "InjectedErrorDomain");
  EXPECT_TRUE(sleeps.empty());
}

// A head read back that names neither the commit written nor the old head
// is told by what it names. One that reads as no head, has lost the
// stretched flag every head has, or names nothing the destination holds on
// two reads was stored damaged, which no wait mends: it is written again at
// once, and one that stays damaged fails the move saying so. A head that
// names a commit the destination holds is no damage, and is never written
// over: the old head or one of its ancestors is a stale answer, waited for;
// a commit another set-up of this computer made on top of the new head (in
// a pack this repository never listed) stays, and the move succeeds; a
// commit of another line fails the move with the race.
TEST_F(RepoTest, AHeadReadBackIsToldByWhatItNamesAndOnlyDamageIsWrittenOver) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  // Another set-up of this computer at the same destination.
  auto other = openRepo();
  ASSERT_TRUE(other);
  const BlobKey root = commitTo(*repo, std::nullopt, {}, now);
  VOG_ASSERT_OK(repo->setHeadBlobKey(root, false));
  BlobKey previous = commitTo(*repo, root, {}, now.addingSeconds(60));
  VOG_ASSERT_OK(repo->setHeadBlobKey(previous, false));
  const std::string headPath = *dynamic_cast<DozeImpl&>(repo->doze()).masterPathForBucketUUID(test::kBucketUUID);
  auto text = [](const BlobKey& key) { return key.sha1() + (key.stretchEncryptionKey() ? "Y" : ""); };
  auto flipped = [](const std::string& head) { return std::string(1, head[0] == '0' ? '1' : '0') + head.substr(1); };
  auto byTheOtherSetUp = [&](std::optional<BlobKey> parent) {
    const BlobKey key = commitTo(*other, parent, {}, now.addingSeconds(3600));
    VOG_EXPECT_OK(other->treesPackSet().commit());
    return key;
  };

  enum class Outcome { Moved, MovedOn, Raced };
  struct Case {
    const char* name;
    // The head the read-back shows, given the one written.
    std::function<std::string(const BlobKey& written)> shown;
    // Read-backs that show it; 0: another set-up writes it at the first.
    int times;
    Outcome outcome;
    int headWrites;
    std::vector<std::int64_t> sleeps;
  };
  const Case cases[] = {
      {"no head at all", [](const BlobKey&) { return std::string("not a head"); }, 1, Outcome::Moved, 2, {}},
      {"the stretched flag lost", [](const BlobKey& w) { return w.sha1() + "X"; }, 1, Outcome::Moved, 2, {}},
      {"a commit not held, twice", [&](const BlobKey& w) { return flipped(text(w)); }, 2, Outcome::Moved, 2, {}},
      {"a commit not held, once", [&](const BlobKey& w) { return flipped(text(w)); }, 1, Outcome::Moved, 1, {}},
      // Read again at once after the reflog entry, then after each wait.
      {"the old head, 4 times", [&](const BlobKey&) { return text(previous); }, 4, Outcome::Moved, 1, {2, 4, 8}},
      {"an ancestor of the old head, 4 times",
       [&](const BlobKey&) { return text(root); },
       4,
       Outcome::Moved,
       1,
       {2, 4, 8}},
      {"a newer head on top of it",
       [&](const BlobKey& w) { return text(byTheOtherSetUp(w)); },
       0,
       Outcome::MovedOn,
       1,
       {}},
      {"a head of another line", [&](const BlobKey&) { return text(byTheOtherSetUp(root)); }, 0, Outcome::Raced, 1, {}},
  };
  int minutes = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobKey next = commitTo(*repo, previous, {}, now.addingSeconds(60 * ++minutes));
    const std::string written = text(next);
    const std::string shown = c.shown(next);
    VOG_ASSERT_OK(repo->treesPackSet().commit());
    sleeps.clear();
    const auto writes = remote->callCount(Op::WriteData);
    const auto changes = delegate.changes.size();
    int answered = 0;
    remote->answerReadsOfPath(headPath, [&](const Bytes& stored) -> std::optional<Bytes> {
      if (stringFromBytes(stored) != written) return std::nullopt;
      if (c.times == 0) {
        test::writeFile(headFile(*repo), shown);
        return bytesFromString(shown);
      }
      if (answered == c.times) return std::nullopt;
      ++answered;
      return bytesFromString(shown);
    });
    auto moved = repo->setHeadBlobKey(next, false);
    remote->answerReadsOfPath(headPath, nullptr);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(remote->callCount(Op::WriteData), writes + 1 + c.headWrites);  // the reflog entry and the heads
    if (c.outcome == Outcome::Raced) {
      ASSERT_FALSE(moved.has_value());
      EXPECT_TRUE(moved.error().isErrorWithDomain(Repo::errorDomain(), Repo::kErrorHeadWrittenByAnotherSetUp))
          << moved.error().description();
      EXPECT_EQ(moved.error().description(),
                fmt::format("the head of folder {} was written as {}, and read back it names {}, a commit of another "
                            "line (neither this backup's nor an earlier head's): another set-up of this computer "
                            "wrote a head at the same time; no head is overwritten; set this computer up at {} from "
                            "one place only",
                            test::kBucketUUID, written, shown.substr(0, 40), target.endpointDisplayName()));
      EXPECT_EQ(delegate.changes.size(), changes);
      EXPECT_EQ(test::readText(headFile(*repo)), shown);
      EXPECT_FALSE(repo->headMovedOnByAnotherSetUp().has_value());
      continue;
    }
    VOG_ASSERT_OK(moved);
    ASSERT_EQ(delegate.changes.size(), changes + 1);
    EXPECT_EQ(delegate.changes.back().to, next);
    if (c.outcome == Outcome::MovedOn) {
      EXPECT_EQ(test::readText(headFile(*repo)), shown);
      ASSERT_TRUE(repo->headMovedOnByAnotherSetUp().has_value());
      EXPECT_EQ(text(*repo->headMovedOnByAnotherSetUp()), shown);
      break;
    }
    EXPECT_EQ(test::readText(headFile(*repo)), written);
    previous = next;
  }
}

// A head that reads back damaged every time it is written: written 1 +
// kHeadRewrites times, then the move fails saying so.
TEST_F(RepoTest, AHeadThatStaysDamagedFailsTheMoveAfterItsRewrites) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  const BlobKey first = commitTo(*repo, std::nullopt, {}, now);
  VOG_ASSERT_OK(repo->setHeadBlobKey(first, false));
  const BlobKey next = commitTo(*repo, first, {}, now.addingSeconds(60));
  const std::string written = next.sha1() + "Y";
  const std::string other = std::string(1, written[0] == '0' ? '1' : '0') + written.substr(1);
  const std::string headPath = *dynamic_cast<DozeImpl&>(repo->doze()).masterPathForBucketUUID(test::kBucketUUID);
  remote->answerReadsOfPath(headPath, [&](const Bytes& stored) -> std::optional<Bytes> {
    if (stringFromBytes(stored) != written) return std::nullopt;
    return bytesFromString(other);
  });
  VOG_ASSERT_OK(repo->treesPackSet().commit());
  sleeps.clear();
  const auto writes = remote->callCount(Op::WriteData);
  auto failed = repo->setHeadBlobKey(next, false);
  remote->answerReadsOfPath(headPath, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().isErrorWithDomain(Repo::errorDomain(), Repo::kErrorHeadWrittenDamaged))
      << failed.error().description();
  EXPECT_EQ(failed.error().description(),
            fmt::format("the head of folder {} did not read back as written: 4 times it was written as {}, and read "
                        "back it names {} (damaged on the way or at {})",
                        test::kBucketUUID, written, other, target.endpointDisplayName()));
  EXPECT_TRUE(sleeps.empty());
  // The head, written 1 + kHeadRewrites times; no reflog entry for a move
  // that was not made.
  EXPECT_EQ(remote->callCount(Op::WriteData), writes + 1 + Repo::kHeadRewrites);
}

// The reflog entry of a head move is written once the head was: a move
// whose head write fails leaves no entry (the commit it names stays held,
// and is a tip). A move whose entry cannot be written goes on, and the
// delegate hears of it. The tips of the folder's lines are told from the
// packs by ancestry alone: a commit dated later, or a reflog entry named
// later, decides nothing; a rewrite entry links the old chain to its
// rewrite, and a commit in progress is no tip.
TEST_F(RepoTest, AHeadMoveIsRecordedAfterItsHeadAndTheTipsAreToldByAncestry) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  const BlobKey first = commitTo(*repo, std::nullopt, {}, now);
  VOG_ASSERT_OK(repo->setHeadBlobKey(first, false));
  auto tips = [&] {
    std::vector<std::string> out;
    auto fresh = openRepo();
    auto found = fresh->heldCommitTips();
    VOG_EXPECT_OK(found);
    if (found) {
      for (const auto& tip : found->tips()) out.push_back(tip.sha1);
    }
    return out;
  };
  using Tips = std::vector<std::string>;
  auto entries = [&] {
    auto ids = repo->doze().reflogEntryIdsForBucketUUID(test::kBucketUUID);
    VOG_EXPECT_OK(ids);
    return ids ? ids->size() : 0;
  };

  // The head write fails: no entry; the commit is held, a tip.
  const BlobKey second = commitTo(*repo, first, {}, now.addingSeconds(60));
  VOG_ASSERT_OK(repo->treesPackSet().commit());
  remote->failCall(Op::WriteData, remote->callCount(Op::WriteData) + 1, Error("InjectedErrorDomain", -5, "refused"));
  ASSERT_FALSE(repo->setHeadBlobKey(second, false).has_value());
  EXPECT_EQ(test::readText(headFile(*repo)), first.sha1() + "Y");
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(tips(), Tips{second.sha1()});

  // The entry cannot be written: the head moves, and the delegate is told.
  const BlobKey third = commitTo(*repo, second, {}, now.addingSeconds(120));
  VOG_ASSERT_OK(repo->treesPackSet().commit());
  remote->failCall(Op::WriteData, remote->callCount(Op::WriteData) + 2, Error("InjectedErrorDomain", -5, "refused"));
  VOG_ASSERT_OK(repo->setHeadBlobKey(third, false));
  EXPECT_EQ(test::readText(headFile(*repo)), third.sha1() + "Y");
  ASSERT_EQ(delegate.notRecorded.size(), 1u);
  EXPECT_EQ(delegate.notRecorded[0].first, third);
  EXPECT_EQ(delegate.notRecorded[0].second.description(), "refused");
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(tips(), Tips{third.sha1()});

  // Another line, made with a clock a day ahead: a second tip, after the
  // line with more backups, whatever its date. A commit in progress on top
  // of the first line is no tip.
  const BlobKey elsewhere = commitTo(*repo, first, {}, now.addingSeconds(24 * 3600));
  auto thirdCommit = repo->commitForBlobKey(third);
  VOG_ASSERT_OK(thirdCommit);
  VOG_ASSERT_OK(repo->putCommit(Commit("me", "", third, thirdCommit->treeBlobKey(), "file://host/home/u/folder",
                                       now.addingSeconds(180), std::nullopt, false, false, std::nullopt)));
  VOG_ASSERT_OK(repo->treesPackSet().commit());
  EXPECT_EQ(tips(), (Tips{third.sha1(), elsewhere.sha1()}));
  // A reflog entry named later than every other, naming the other line's
  // commit as a move, decides nothing either.
  const std::string entry = fmt::format("{}/bucket/{}/bucketdata/{}/refs/logs/master/{}", destination.path().string(),
                                        test::kComputerUUID, test::kBucketUUID, 999'999'999);
  test::writeFile(entry, ReflogEntry::reflogPlist(third, elsewhere, false).XMLData());
  EXPECT_EQ(tips(), (Tips{third.sha1(), elsewhere.sha1()}));
  // A rewrite of the other line into the first one's place leaves one tip.
  test::writeFile(entry, ReflogEntry::reflogPlist(elsewhere, third, true).XMLData());
  EXPECT_EQ(tips(), Tips{third.sha1()});
}

// The head is read again right before it is written: a move writes only
// over the head the repository began from, to a descendant of it. A head
// another writer moved meanwhile, or a commit of another line, is refused
// (-22) and nothing is written; an answer older than the base is a late
// one, and the head is written over it at once.
TEST_F(RepoTest, AHeadMovesOnlyForwardFromItsBase) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  const BlobKey c1 = commitTo(*repo, std::nullopt, {}, now);
  const BlobKey c2 = commitTo(*repo, c1, {}, now.addingSeconds(60));
  const BlobKey c3 = commitTo(*repo, c2, {}, now.addingSeconds(120));
  const BlobKey other = commitTo(*repo, c1, {}, now.addingSeconds(180));
  VOG_ASSERT_OK(repo->treesPackSet().commit());
  VOG_ASSERT_OK(repo->setHeadBlobKey(c1, false));
  VOG_ASSERT_OK(repo->setHeadBlobKey(c2, false));
  const std::string headPath = *dynamic_cast<DozeImpl&>(repo->doze()).masterPathForBucketUUID(test::kBucketUUID);
  auto refused = [&](const Result<void>& moved) {
    ASSERT_FALSE(moved.has_value());
    EXPECT_TRUE(moved.error().isErrorWithDomain(Repo::errorDomain(), Repo::kErrorHeadMovedSinceJobBegan))
        << moved.error().description();
  };

  // Another line is no descendant of the base.
  const auto writes = remote->callCount(Op::WriteData);
  refused(repo->setHeadBlobKey(other, false));
  EXPECT_EQ(remote->callCount(Op::WriteData), writes);
  EXPECT_EQ(test::readText(headFile(*repo)), c2.sha1() + "Y");

  // The head answered as c1 (older than the base) once: written at once.
  int answered = 0;
  remote->answerReadsOfPath(headPath, [&](const Bytes&) -> std::optional<Bytes> {
    return ++answered == 1 ? std::optional<Bytes>(bytesFromString(c1.sha1() + "Y")) : std::nullopt;
  });
  sleeps.clear();
  VOG_ASSERT_OK(repo->setHeadBlobKey(c3, false));
  remote->answerReadsOfPath(headPath, nullptr);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(test::readText(headFile(*repo)), c3.sha1() + "Y");

  // Another writer moved the head on meanwhile: this job's commit is not
  // written over it, and the words say so.
  auto stale = openRepo();
  ASSERT_TRUE(stale);
  stale->startFrom(HeadBase::read(c2));
  const BlobKey c4 = commitTo(*stale, c2, {}, now.addingSeconds(240));
  VOG_ASSERT_OK(stale->treesPackSet().commit());
  const auto before = remote->callCount(Op::WriteData);
  auto moved = stale->setHeadBlobKey(c4, false);
  refused(moved);
  EXPECT_EQ(moved.error().description(),
            fmt::format("the head of folder folder (/home/u/folder) named {} when this backup began and names {} now, "
                        "which is neither that commit nor one it descends from; commit {} was not made the head, and "
                        "the head was left as it is; the next backup goes on from the head as it then reads",
                        c2.sha1(), c3.sha1(), c4.sha1()));
  EXPECT_EQ(remote->callCount(Op::WriteData), before);
  EXPECT_EQ(test::readText(headFile(*repo)), c3.sha1() + "Y");

  // A rewrite replaces only the head it rewrote.
  stale->startFrom(HeadBase::read(c2));
  refused(stale->setHeadBlobKey(other, true));
  EXPECT_EQ(test::readText(headFile(*repo)), c3.sha1() + "Y");

  // A base read as absent, and a head that reads whole now: the move goes
  // forward from that one, or not at all.
  stale->startFrom(HeadBase{});
  refused(stale->setHeadBlobKey(other, false));
  const BlobKey c5 = commitTo(*stale, c3, {}, now.addingSeconds(300));
  VOG_ASSERT_OK(stale->treesPackSet().commit());
  VOG_ASSERT_OK(stale->setHeadBlobKey(c5, false));
  EXPECT_EQ(test::readText(headFile(*repo)), c5.sha1() + "Y");
}

// What the cleanup and the budget keep besides the heads: the commits named
// by the reflog entries of the last 30 days, or by the newest 100 entries,
// whichever are more, and never more than kMaximumReflogEntriesKept entries.
TEST_F(RepoTest, TheRecentReflogIsTheLast30DaysOrTheNewest100EntriesWhicheverIsMore) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  const fs::path logs = fmt::format("{}/bucket/{}/bucketdata/{}/refs/logs/master", destination.path().string(),
                                    test::kComputerUUID, test::kBucketUUID);
  const auto since2001 = static_cast<std::int64_t>(now.timeIntervalSince1970()) - ReflogEntry::kSecondsFrom1970To2001;
  // Beside the entries, a newer one that does not parse: it counts among
  // the entries read, and names nothing.
  struct Case {
    const char* name;
    std::size_t entries;
    std::int64_t apartSeconds;
    std::size_t kept;
  };
  for (const Case& c :
       {Case{"one a day", 150, 24 * 3600, Repo::kReflogKeptEntries - 1}, Case{"one an hour", 1000, 3600, 30 * 24 + 1},
        Case{"one a minute", Repo::kMaximumReflogEntriesKept + 500, 60, Repo::kMaximumReflogEntriesKept - 1}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    fs::create_directories(logs);
    std::vector<std::string> newestFirst;
    for (std::size_t i = 0; i < c.entries; ++i) {
      const std::string sha1 = *SHA1Hash::hashData(bytesFromString(fmt::format("{} {}", c.name, i)));
      const BlobKey key = *BlobKey::createWithSHA1(sha1, StorageType::S3, true, false);
      const Bytes plist = ReflogEntry::reflogPlist(std::nullopt, key, false).XMLData();
      std::ofstream(logs / std::to_string(since2001 - static_cast<std::int64_t>(i) * c.apartSeconds), std::ios::binary)
          .write(reinterpret_cast<const char*>(plist.data()), static_cast<std::streamsize>(plist.size()));
      newestFirst.push_back(sha1);
    }
    test::writeFile(logs / std::to_string(since2001 + 1), bytesFromString("not a property list"));
    auto kept = repo->recentReflogCommitBlobKeys(now);
    VOG_ASSERT_OK(kept);
    ASSERT_EQ(kept->size(), c.kept);
    for (std::size_t i = 0; i < kept->size(); ++i) ASSERT_EQ((*kept)[i].sha1(), newestFirst[i]);
  }
}

// A commit whose bytes are damaged at rest (a byte of its trees pack
// flipped, the pack in no cache) is lost alone: its reflog entry names the
// backup before it, and the chain goes on past it, in the commit list that
// thinning and the budget read and in the questions of ancestry. Where no
// entry names it, the one line the trees packs hold below it stands in.
TEST_F(RepoTest, ACommitDamagedAtRestIsGonePastByWhatCameBeforeIt) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  std::vector<BlobKey> chain;
  for (int i = 0; i < 4; ++i) {
    chain.push_back(commitTo(*repo, chain.empty() ? std::nullopt : std::optional<BlobKey>(chain.back()), {},
                             now.addingSeconds(-3600.0 * (4 - i))));
    VOG_ASSERT_OK(repo->setHeadBlobKey(chain.back(), false));
  }
  const BlobKey &c1 = chain[0], &c2 = chain[1], &c3 = chain[2], &c4 = chain[3];
  // Flip a byte of c2 in every pack that holds it, and forget the cache.
  auto stored = repo->treesPackSet().dataForSHA1(c2.sha1(), false);
  VOG_ASSERT_OK(stored);
  int damaged = 0;
  for (const auto& file : fs::recursive_directory_iterator(destination.path())) {
    if (file.path().extension() != ".pack") continue;
    std::string bytes = test::readText(file.path());
    const auto at = bytes.find(std::string(stored->begin(), stored->end()));
    if (at == std::string::npos) continue;
    bytes[at + stored->size() / 2] ^= 0x01;
    test::writeFile(file.path(), bytesFromString(bytes));
    ++damaged;
  }
  ASSERT_GT(damaged, 0);
  fs::remove_all(library.cache() / target.targetUUID() / test::kComputerUUID / "packsets");

  auto fresh = openRepo();
  ASSERT_TRUE(fresh);
  auto read = fresh->commitForBlobKey(c2);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Repo::isDamagedObjectError(read.error())) << read.error().description();
  auto c3Read = fresh->commitForBlobKey(c3);
  VOG_ASSERT_OK(c3Read);
  auto past = fresh->commitsPast(c2, c3Read->creationDate(), {c4, c3});
  VOG_ASSERT_OK(past);
  EXPECT_EQ(*past, std::vector<BlobKey>{c1});

  auto list = CommitList::create(c4, *fresh);
  VOG_ASSERT_OK(list);
  EXPECT_EQ(list->commitBlobKeys(), (std::vector<BlobKey>{c4, c3, c1}));
  EXPECT_EQ(list->lostCommitBlobKeys(), std::vector<BlobKey>{c2});
  EXPECT_FALSE(list->isTruncated());
  // Thinning writes such a chain again, without it.
  auto condensed = fresh->condensedBlobKeyListForHead(c4);
  VOG_ASSERT_OK(condensed);
  EXPECT_TRUE(condensed->isModified);
  // The reflog's link past it tells c1 older than c4.
  auto older = fresh->ancestryOf(c1, c4);
  VOG_ASSERT_OK(older);
  EXPECT_EQ(*older, Repo::Ancestry::Older);

  // No entry names it: the one line the packs hold below it.
  fs::remove_all(fmt::format("{}/bucket/{}/bucketdata/{}/refs/logs", destination.path().string(), test::kComputerUUID,
                             test::kBucketUUID));
  auto packsOnly = openRepo();
  ASSERT_TRUE(packsOnly);
  past = packsOnly->commitsPast(c2, c3Read->creationDate(), {c4, c3});
  VOG_ASSERT_OK(past);
  EXPECT_EQ(*past, std::vector<BlobKey>{c1});
  // Two lines below it: both, the one that holds this computer's own heads
  // first though the other holds more backups.
  const BlobKey root = commitTo(*packsOnly, std::nullopt, {}, now.addingSeconds(-90000));
  const BlobKey other = commitTo(*packsOnly, root, {}, now.addingSeconds(-60));
  VOG_ASSERT_OK(packsOnly->treesPackSet().commit());
  auto twoLines = openRepo();
  ASSERT_TRUE(twoLines);
  past = twoLines->commitsPast(c2, c3Read->creationDate(), {c4, c3});
  VOG_ASSERT_OK(past);
  EXPECT_EQ(*past, (std::vector<BlobKey>{c1, other}));
  // Nothing held below it: the chain ends with it.
  past = twoLines->commitsPast(c2, c3Read->creationDate(), {c4, c3, other, root, c1});
  VOG_ASSERT_OK(past);
  EXPECT_TRUE(past->empty());
}

// Whether a head is older than another is told by ancestry only: a walk
// that ends at the first backup without meeting it says "not older"; one
// cut short by its bound, or at a commit that cannot be read, says nothing.
TEST_F(RepoTest, AncestryCutShortIsUnknownNeverNotOlder) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  std::vector<BlobKey> chain;
  for (std::size_t i = 0; i < Repo::kMaximumAncestryNodes + 5; ++i) {
    chain.push_back(commitTo(*repo, chain.empty() ? std::nullopt : std::optional<BlobKey>(chain.back()), {},
                             now.addingSeconds(static_cast<double>(i))));
  }
  VOG_ASSERT_OK(repo->treesPackSet().commit());
  auto ancestry = [&](const BlobKey& older, const BlobKey& than) {
    auto fresh = openRepo();
    auto answer = fresh->ancestryOf(older, than);
    VOG_EXPECT_OK(answer);
    return answer.value_or(Repo::Ancestry::Older);
  };
  EXPECT_EQ(ancestry(chain[chain.size() - 3], chain.back()), Repo::Ancestry::Older);
  EXPECT_EQ(ancestry(chain.front(), chain.back()), Repo::Ancestry::Unknown);
  EXPECT_EQ(ancestry(chain.back(), chain.front()), Repo::Ancestry::NotOlder);
  const BlobKey ghost = *BlobKey::createWithSHA1(std::string(40, 'e'), StorageType::S3, true, false);
  EXPECT_EQ(ancestry(chain.front(), ghost), Repo::Ancestry::Unknown);
}

TEST_F(RepoTest, ThinningRefusesATruncatedChainAndKeepsTheHourly) {
  auto repo = openRepo();
  ASSERT_TRUE(repo);
  const BlobKey a = commitTo(*repo, std::nullopt, {}, now.addingSeconds(-7200));
  const BlobKey b = commitTo(*repo, a, {}, now.addingSeconds(-7000));
  const BlobKey c = commitTo(*repo, b, {}, now.addingSeconds(-60));
  VOG_ASSERT_OK(repo->setHeadBlobKey(c, false));
  auto kept = repo->condensedBlobKeyListForHead(c);
  ASSERT_TRUE(kept.has_value()) << kept.error().description();
  EXPECT_EQ(kept->blobKeys, (std::vector<BlobKey>{c, b}));
  EXPECT_TRUE(kept->isModified);

  // A head whose parent was never stored.
  const BlobKey ghost = *BlobKey::createWithSHA1(std::string(40, 'e'), StorageType::S3, true, false);
  const BlobKey orphan = commitTo(*repo, ghost, {}, now.addingSeconds(-30));
  VOG_ASSERT_OK(repo->treesPackSet().commit());
  test::writeFile(headFile(*repo), orphan.sha1() + "Y");
  auto refused = repo->condensedBlobKeyListForHead(orphan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().description().find(ghost.sha1()), std::string::npos);
  EXPECT_FALSE(repo->allCommitBlobKeys().has_value());
}

TEST_F(RepoTest, CompactionRewritesUnderUsedPacksAndDeletesOnlyAfterCommitting) {
  // Three rounds, each one blobs pack: rounds 1 and 2 are 10 % reachable,
  // round 3 wholly.
  std::vector<std::vector<BlobKey>> rounds;
  std::vector<std::vector<Bytes>> contents;
  std::optional<BlobKey> head;
  std::vector<BlobKey> reachable;
  for (int round = 0; round < 3; ++round) {
    auto repo = openRepo();
    ASSERT_TRUE(repo);
    rounds.emplace_back();
    contents.emplace_back();
    for (int i = 0; i < 10; ++i) {
      contents.back().push_back(test::noiseBytes(3000, static_cast<unsigned>(round * 100 + i), 1));
      rounds.back().push_back(*repo->putData(contents.back().back(), false));
    }
    if (round < 2) reachable.push_back(rounds.back()[0]);
    else reachable.insert(reachable.end(), rounds.back().begin(), rounds.back().end());
    head = commitTo(*repo, head, reachable, now.addingSeconds(round));
    VOG_ASSERT_OK(repo->setHeadBlobKey(*head, false));
  }
  const std::string blobsSet = std::string(test::kBucketUUID) + "-blobs";
  auto packsOf = [&](Repo& repo) { return *repo.doze().packIdsForPackSet(blobsSet, StorageType::S3); };

  // The new pack's index write fails: nothing is deleted, everything reads.
  std::set<PackId> original;
  {
    auto repo = openRepo();
    const auto before = packsOf(*repo);
    original = before;
    ASSERT_EQ(before.size(), 3u);
    remote->resetCallCounts();
    // Writes in order: trees set untouched (all used), then the new blobs
    // pack, then its index; fail the index.
    remote->failCall(Op::WriteData, 2, Error("InjectedErrorDomain", -5, "write failed"));
    auto result = repo->rewritePacks();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(remote->callCount(Op::RemoveItem), 0u);
    remote->clearFaults();
    auto fresh = openRepo();
    for (const auto& pack : before) EXPECT_TRUE(packsOf(*fresh).contains(pack));
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(*fresh->dataForBlobKey(rounds[round][0]), contents[round][0]);
    }
  }

  auto repo = openRepo();
  VOG_ASSERT_OK(repo->rewritePacks());
  const auto after = packsOf(*repo);
  // The third round's pack stays; the other two become one new pack (a
  // leftover of the failed run, holding the same objects, may be it).
  ASSERT_EQ(after.size(), 2u);
  int kept = 0;
  for (const auto& pack : original) kept += after.contains(pack) ? 1 : 0;
  EXPECT_EQ(kept, 1);
  auto fresh = openRepo();
  for (const BlobKey& key : reachable) VOG_EXPECT_OK(fresh->dataForBlobKey(key)) << key.sha1();
  EXPECT_EQ(*fresh->dataForBlobKey(rounds[0][0]), contents[0][0]);
  EXPECT_EQ(*fresh->dataForBlobKey(rounds[1][0]), contents[1][0]);
  auto gone = fresh->dataForBlobKey(rounds[0][1]);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().isErrorWithDomain(Repo::errorDomain(), -2));
  // The same repository reads on after compaction.
  EXPECT_EQ(*repo->dataForBlobKey(rounds[1][0]), contents[1][0]);

  // A second run finds fewer than two candidates and changes nothing.
  VOG_ASSERT_OK(repo->rewritePacks());
  EXPECT_EQ(packsOf(*repo), after);
}

}  // namespace
}  // namespace vog
