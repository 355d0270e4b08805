// The independent restore check (tests/support/restore_check.py) against
// repositories written with the Repo API: a small walker here stores a real
// folder (files, an empty file, a file of several chunks, links, a FIFO, an
// extended attribute, an ACL, awkward names) the way the record formats say,
// and the check must pass on it and fail, naming the fault, when a stored
// byte is flipped, the source differs, a name is missing or extra, or the
// commit is an unaccepted checkpoint.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "groundwork/io/Gzip.h"
#include "repository/Bucket.h"
#include "repository/MutableNode.h"
#include "repository/MutableTree.h"
#include "repository/Repo.h"
#include "repository/VogSalt.h"
#include "StorageTestSupport.h"
#include "support/LocalTargetConnection.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRestoreCheckPassword = "restore check \xC3\xA9";

// A deliberately plain backup writer over the Repo API: fixed 1,000,000-byte
// chunks (the check must not care how files were cut), gzip per chunk.
class MiniBackup {
 public:
  // `recordedModes`: permission bits to record for some paths instead of
  // their own, for entries made unreadable only once they were read.
  explicit MiniBackup(Repo& repo, std::map<std::string, mode_t> recordedModes = {})
      : repo_(repo), recordedModes_(std::move(recordedModes)) {}

  Result<std::pair<BlobKey, std::uint64_t>> putDir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail("MiniBackup", errno, "lstat " + dir.string());
    recordMode(dir, st);
    Tree::NodeMap nodes;
    for (const auto& entry : fs::directory_iterator(dir)) {
      auto node = putEntry(entry.path());
      if (!node) return fail(node.error());
      // Names as bytes: the tree record writes them in their reversible form.
      nodes.insert_or_assign(entry.path().filename().string(), *node);
    }
    auto [xk, xs] = putXattrs(dir);
    auto acl = putACL(dir);
    MutableTree tree(xk.has_value(), xk, xs, acl.has_value(), acl, st.st_uid, st.st_gid, st.st_mode,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, nodes);
    auto key = repo_.putTree(tree);
    if (!key) return fail(key.error());
    return std::pair{*key, tree.aggregateUncompressedDataSize()};
  }

 private:
  void recordMode(const fs::path& p, struct stat& st) const {
    if (auto it = recordedModes_.find(p.string()); it != recordedModes_.end()) {
      st.st_mode = (st.st_mode & S_IFMT) | it->second;
    }
  }

  Result<Node> putEntry(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail("MiniBackup", errno, "lstat " + p.string());
    recordMode(p, st);
    if (S_ISDIR(st.st_mode)) {
      auto sub = putDir(p);
      if (!sub) return fail(sub.error());
      return MutableNode(sub->first, false, sub->second);
    }
    std::vector<BlobKey> keys;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      do {
        Bytes chunk(1'000'000);
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<std::size_t>(in.gcount()));
        auto z = Gzip::gzipDeflate(chunk);
        auto key = repo_.putData(*z, true);
        if (!key) return fail(key.error());
        keys.push_back(*key);
      } while (in && in.peek() != EOF);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target = fs::read_symlink(p).string();
      auto key = repo_.putData(std::span(reinterpret_cast<const std::uint8_t*>(target.data()), target.size()), false);
      if (!key) return fail(key.error());
      keys.push_back(*key);
      size = target.size();
    }
    auto [xk, xs] = putXattrs(p);
    return MutableNode(keys, size, xk, xs, putACL(p), st, 0, 0, std::nullopt, std::nullopt, 0, 0, false);
  }

  std::pair<std::optional<BlobKey>, std::uint64_t> putXattrs(const fs::path& p) {
    char names[4096];
    ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
    Bytes blob{'X', 'A', 't', 't', 'r', 'S', 'e', 't', 'V', '0', '0', '2'};
    std::vector<std::pair<std::string, std::string>> attrs;
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
      std::string name(names + i);
      if (!name.starts_with("user.")) continue;
      char value[4096];
      ssize_t v = ::lgetxattr(p.c_str(), name.c_str(), value, sizeof value);
      attrs.emplace_back(name, std::string(value, static_cast<std::size_t>(std::max<ssize_t>(v, 0))));
    }
    if (attrs.empty()) return {std::nullopt, 0};
    auto u64 = [&](std::uint64_t v) {
      for (int s = 56; s >= 0; s -= 8) blob.push_back(static_cast<std::uint8_t>(v >> s));
    };
    u64(attrs.size());
    std::uint64_t total = 0;
    for (auto& [name, value] : attrs) {
      blob.push_back(1);
      u64(name.size());
      blob.insert(blob.end(), name.begin(), name.end());
      u64(value.size());
      blob.insert(blob.end(), value.begin(), value.end());
      total += value.size();
    }
    auto key = repo_.putData(*Gzip::gzipDeflate(blob), true);
    return {*key, total};
  }

  std::optional<BlobKey> putACL(const fs::path& p) {
    int status = 0;
    std::string text = test::runCommand(
        "getfacl --omit-header -c -n -s -p " + test::shellQuoted(p.string()) + " 2>/dev/null", &status);
    if (text.empty()) return std::nullopt;  // -s: only items with an extended ACL
    auto z = Gzip::gzipDeflate(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return *repo_.putData(*z, true);
  }

  Repo& repo_;
  const std::map<std::string, mode_t> recordedModes_;
};

class RestoreCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(destination.path());
    remote = std::make_shared<test::LocalRemoteFS>(destination.path());
    test::LocalTargetConnection::installAsConnectionMaker(remote);
    VOG_ASSERT_OK(VogSalt(target, test::kComputerUUID).createSaltWithTargetConnectionDelegate(nullptr));
    makeSource(source.path());
  }
  void TearDown() override {
    test::LocalTargetConnection::uninstallConnectionMaker();
    // What a test made unreadable goes with the source, also for an
    // ordinary user.
    for (const auto& [path, mode] : recordedModes) {
      std::error_code ec;
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }

  static void makeSource(const fs::path& root) {
    test::writeFile(root / "empty", "");
    std::string text;
    for (int i = 0; text.size() < 200'000; ++i) text += fmt::format("line {} of some text\n", i);
    test::writeFile(root / "text file.txt", text);
    test::writeFile(root / "big.bin", test::noiseBytes(2'500'001, 1, 7));  // three chunks, two stored alone
    fs::create_directories(root / "nested" / "deeper");
    test::writeFile(root / "nested" / "deeper" / "name\nwith newline", test::noiseBytes(100, 2, 7));
    test::writeFile(root / "nested" / "bad\xff\xfe name", test::noiseBytes(10, 3, 7));
    fs::create_symlink(std::string(2000, 't'), root / "long link");
    fs::create_symlink("text file.txt", root / "nested" / "link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0640), 0);
    ASSERT_EQ(::setxattr((root / "empty").c_str(), "user.note", "hello", 5, 0), 0);
    int status = 0;
    test::runCommand("setfacl -m u:1:r " + test::shellQuoted((root / "text file.txt").string()), &status);
    ASSERT_EQ(status, 0);
  }

  // Stores the folder as a commit and moves the head to it.
  BlobKey backUp(bool complete = true) {
    auto repo = Repo::create(bucket(), kRestoreCheckPassword, false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(repo.has_value()) << repo.error().description();
    RepoClock clock;
    clock.sleep = [](std::chrono::milliseconds) {};
    (*repo)->setClock(clock);
    auto root = MiniBackup(**repo, recordedModes).putDir(source.path());
    EXPECT_TRUE(root.has_value()) << root.error().description();
    Commit commit("me", complete ? "complete Commit" : "incomplete Commit (in progress)", std::nullopt,
                  root->first, "file://host" + source.path().string(), Date::now(), std::nullopt, false, complete,
                  std::nullopt);
    auto key = (*repo)->putCommit(commit);
    VOG_EXPECT_OK(key);
    auto moved = (*repo)->setHeadBlobKey(*key, false);
    EXPECT_TRUE(moved.has_value()) << moved.error().description();
    return *key;
  }

  Bucket bucket() const {
    return Bucket(target, test::kBucketUUID, "src", test::kComputerUUID, source.path().string(), std::nullopt, StorageType::S3);
  }

  // Runs the check; returns its exit status and fills `output`.
  int check(const std::string& extra = "", const char* password = kRestoreCheckPassword) {
    const std::string cmd = fmt::format(
        "RESTORE_CHECK_PASSWORD={} {}{} {} --local {} --endpoint-path /bucket --computer {} --bucket {} "
        "--source {} {} 2>&1",
        test::shellQuoted(password), checkerPrefix, test::stdlibPython3(),
        test::shellQuoted((test::supportDir() / "restore_check.py").string()),
        test::shellQuoted(destination.path().string()), test::kComputerUUID, test::kBucketUUID,
        test::shellQuoted(source.path().string()), extra);
    int status = -1;
    output = test::runCommand(cmd, &status);
    return status;
  }

  std::vector<fs::path> storedFiles(const std::string& part) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(destination.path()))
      if (e.is_regular_file() && e.path().string().find(part) != std::string::npos) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Adds or removes a file at the top, leaving the folder's own mtime as it was.
  void addFileKeepingFolderTime(const std::string& name, bool remove = false) {
    struct stat st {};
    ASSERT_EQ(::stat(source.path().c_str(), &st), 0);
    if (remove)
      fs::remove(source.path() / name);
    else
      test::writeFile(source.path() / name, test::noiseBytes(3, 4, 7));
    struct timespec t[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.path().c_str(), t, 0), 0);
  }
  static void flipByte(const fs::path& p, std::streamoff at) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    char c = 0;
    f.get(c);
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x20));
  }

  test::ScratchLibrary library;
  std::map<std::string, mode_t> recordedModes;  // see MiniBackup
  test::ScratchDir destination;
  test::ScratchDir source;
  Target target = test::makeTarget("http://127.0.0.1/bucket");
  std::shared_ptr<test::LocalRemoteFS> remote;
  std::string output;
  std::string checkerPrefix;  // e.g. a command that runs the check as another user
};

TEST_F(RestoreCheckTest, PassesOnAFaithfulBackupAndFindsEveryEntry) {
  backUp();
  ASSERT_EQ(check(), 0) << output;
  EXPECT_NE(output.find("complete"), std::string::npos) << output;
  EXPECT_NE(output.find("10 entries"), std::string::npos) << output;  // 6 at the top, 3 nested, 1 deeper
  const auto bytes = fs::file_size(source.path() / "text file.txt") + 2'500'001 + 110;
  EXPECT_NE(output.find(fmt::format("{} file bytes", bytes)), std::string::npos) << output;
}

// What a write that failed left damaged (a pack that no index names, an
// object that nothing checked needs) is noted, not failed: no reader takes
// anything from it. The same damage to what the commit needs fails.
TEST_F(RestoreCheckTest, NotesWhatAFailedWriteLeftDamagedWhereNothingCheckedNeedsIt) {
  backUp();
  const fs::path pack = storedFiles(".pack").front();
  const fs::path object = storedFiles("/objects/").front();
  const fs::path strayPack = pack.parent_path() / (std::string(40, 'd') + ".pack");
  const fs::path strayObject = object.parent_path() / std::string(40, 'e');
  test::writeFile(strayPack, test::noiseBytes(4'000, 5, 0));
  test::writeFile(strayObject, test::noiseBytes(4'000, 6, 0));
  ASSERT_EQ(check(), 0) << output;
  EXPECT_NE(output.find("left damaged at the destination, needed by nothing checked: pack "), std::string::npos)
      << output;
  EXPECT_NE(output.find("left damaged at the destination, needed by nothing checked: object "), std::string::npos)
      << output;
  fs::remove(strayPack);
  fs::remove(strayObject);
  flipByte(object, 100);
  EXPECT_EQ(check(), 1) << output;
  EXPECT_NE(output.find("SHA-1 of its bytes differs"), std::string::npos) << output;
  flipByte(object, 100);
  EXPECT_EQ(check(), 0) << output;
}

TEST_F(RestoreCheckTest, FailsOnEveryKindOfDamageAndNamesIt) {
  backUp();
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> repair;
    std::string expected;
  };
  const fs::path src = source.path();
  struct stat bigStat {}, rootStat {}, nestedStat {};
  ASSERT_EQ(::stat((src / "big.bin").c_str(), &bigStat), 0);
  ASSERT_EQ(::stat(src.c_str(), &rootStat), 0);
  ASSERT_EQ(::stat((src / "nested").c_str(), &nestedStat), 0);
  auto restoreTimes = [&](const fs::path& p, const struct stat& st) {
    struct timespec t[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  };
  // Adding and removing names changes the folders' mtimes; put them back.
  auto restoreFolderTimes = [&] {
    restoreTimes(src, rootStat);
    restoreTimes(src / "nested", nestedStat);
  };
  std::vector<Case> cases = {
      {"flipped byte in a standalone object", [&] { flipByte(storedFiles("/objects/").front(), 100); },
       [&] { flipByte(storedFiles("/objects/").front(), 100); }, "SHA-1 of its bytes"},
      {"flipped byte in a pack", [&] { flipByte(storedFiles(".pack").front(), 40); },
       [&] { flipByte(storedFiles(".pack").front(), 40); }, "SHA-1 of its bytes"},
      {"a source byte differs (same size and time)",
       [&] {
         flipByte(src / "big.bin", 2'000'123);
         restoreTimes(src / "big.bin", bigStat);
       },
       [&] {
         flipByte(src / "big.bin", 2'000'123);
         restoreTimes(src / "big.bin", bigStat);
       },
       "big.bin: bytes differ at offset 2000123 (chunk 2)"},
      {"a name missing from the backup",
       [&] { test::writeFile(src / "nested" / "new file", test::noiseBytes(5, 9, 7)); },
       [&] { fs::remove(src / "nested" / "new file"); }, "nested/new file: in the source, not in the backup"},
      {"a name the source no longer has", [&] { fs::rename(src / "nested" / "bad\xff\xfe name", src / "moved"); },
       [&] { fs::rename(src / "moved", src / "nested" / "bad\xff\xfe name"); },
       "nested/bad\\udcff\\udcfe name: in the backup, not in the source"},
      {"a nanosecond mtime",
       [&] {
         struct stat st = bigStat;
         st.st_mtim.tv_nsec = (st.st_mtim.tv_nsec + 1) % 1'000'000'000;
         restoreTimes(src / "big.bin", st);
       },
       [&] { restoreTimes(src / "big.bin", bigStat); }, "big.bin: mtime_nsec"},
      {"an extended attribute", [&] { ASSERT_EQ(::setxattr((src / "empty").c_str(), "user.note", "HELLO", 5, 0), 0); },
       [&] { ASSERT_EQ(::setxattr((src / "empty").c_str(), "user.note", "hello", 5, 0), 0); },
       "empty: user extended attributes"},
      {"an ACL entry",
       [&] { test::runCommand("setfacl -m u:2:r " + test::shellQuoted((src / "text file.txt").string())); },
       [&] { test::runCommand("setfacl -x u:2 " + test::shellQuoted((src / "text file.txt").string())); },
       "text file.txt: ACL entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(check(), 1) << output;
    EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    c.repair();
    restoreFolderTimes();
    // The repair puts everything back (ctime aside, which is not compared).
    ASSERT_EQ(check(), 0) << output;
  }
  EXPECT_EQ(check("", "wrong password"), 1) << output;
  EXPECT_NE(output.find("FAILED"), std::string::npos) << output;
}

TEST_F(RestoreCheckTest, ChecksACheckpointOnlyWhenAskedAndHonoursExcludes) {
  const BlobKey incomplete = backUp(false);
  EXPECT_EQ(check(), 1);
  EXPECT_NE(output.find("incomplete (a checkpoint)"), std::string::npos) << output;
  // A checkpoint may lack names, but what it holds must match.
  addFileKeepingFolderTime("not yet");
  EXPECT_EQ(check("--allow-incomplete"), 0) << output;
  EXPECT_EQ(check("--exclude 'not yet'"), 1) << output;  // still incomplete
  addFileKeepingFolderTime("not yet", true);
  const BlobKey complete = backUp(true);
  addFileKeepingFolderTime("excluded");
  EXPECT_EQ(check("--exclude excluded"), 0) << output;
  // An older commit can be checked by its key.
  EXPECT_EQ(check(fmt::format("--exclude excluded --allow-incomplete --commit {}Y", incomplete.sha1())), 0) << output;
  EXPECT_NE(output.find(incomplete.sha1()), std::string::npos) << output;
  (void)complete;
}

// A tree deeper than the reader's call stack would allow when walked by
// recursion: every level is checked, and damage at the bottom is still found.
TEST_F(RestoreCheckTest, WalksATreeFiveHundredLevelsDeep) {
  fs::path deepest = source.path() / "deep";
  for (int level = 0; level < 500; ++level) deepest /= "d";
  fs::create_directories(deepest);
  test::writeFile(deepest / "bottom", test::noiseBytes(7, 5, 7));
  backUp();
  ASSERT_EQ(check(), 0) << output.substr(0, 2000);
  EXPECT_NE(output.find("512 entries"), std::string::npos) << output.substr(0, 2000);  // 10 + deep + 500 + bottom
  test::writeFile(deepest / "extra", test::noiseBytes(1, 6, 7));
  EXPECT_EQ(check(), 1);
  EXPECT_NE(output.find("/d/extra: in the source, not in the backup"), std::string::npos) << output.substr(0, 2000);
  EXPECT_EQ(output.find("Traceback"), std::string::npos) << output.substr(0, 2000);
}

// A source file or folder the checker may not read is a mismatch that names
// the entry and the reason, and the rest of the tree is still checked.
TEST_F(RestoreCheckTest, ReportsUnreadableSourceEntriesAndChecksTheRest) {
  test::writeFile(source.path() / "unreadable file", test::noiseBytes(50, 7, 7));
  fs::create_directories(source.path() / "unreadable folder");
  test::writeFile(source.path() / "unreadable folder" / "inside", test::noiseBytes(5, 8, 7));
  // Everything else must be readable by the checker, which runs as an
  // unprivileged user when the test runs as root (root reads any file).
  int status = 0;
  for (const auto& dir : {destination.path(), source.path()}) {
    test::runCommand(fmt::format("chmod -R a+rX {} && chmod a+x {}", test::shellQuoted(dir.string()),
                                 test::shellQuoted(dir.parent_path().string())),
                     &status);
    ASSERT_EQ(status, 0);
  }
  // Made unreadable once backed up (an ordinary user could not read them
  // either), recorded as they are then.
  recordedModes = {{(source.path() / "unreadable file").string(), 0},
                   {(source.path() / "unreadable folder").string(), 0}};
  backUp();
  fs::permissions(source.path() / "unreadable file", fs::perms::none);
  fs::permissions(source.path() / "unreadable folder", fs::perms::none);
  test::runCommand(fmt::format("chmod -R a+rX {}", test::shellQuoted(destination.path().string())), &status);
  ASSERT_EQ(status, 0);
  if (::geteuid() == 0) checkerPrefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  EXPECT_EQ(check(), 1) << output;
  EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
  EXPECT_NE(output.find("unreadable file: cannot be read in the source: Permission denied"), std::string::npos)
      << output;
  EXPECT_NE(output.find("unreadable folder: cannot be read in the source: Permission denied"), std::string::npos)
      << output;
  EXPECT_NE(output.find("(2 mismatches)"), std::string::npos) << output;  // nothing else differs
}

}  // namespace
}  // namespace vog
