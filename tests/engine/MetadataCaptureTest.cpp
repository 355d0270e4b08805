/*
 * Exercises reading and restoring a file's attributes, reading link targets, opening scanned files
 * and storing metadata blobs, all on real items made in a scratch directory. The tests take an
 * lstat result first and hand it over with the path, so the code under test can be given a stat
 * that no longer fits what is on disk. Blob tests write into an in-memory sink, fetch the bytes
 * back by the returned key's SHA-1 and unpack them with Python or gzip, so the stored format is
 * checked by an independent reader. The parts that need setfattr or setfacl run only where that
 * command succeeds.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include "groundwork/shared/FileAttributes.h"
#include "engine/MetadataBlobs.h"
#include "engine/RegularFileOpener.h"
#include "engine/SymlinkTarget.h"
#include "groundwork/crypto/Digest.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Keeps every stored blob in memory under the SHA-1 of its bytes.
class MemorySink : public BlobSink {
 public:
  // Hashes the bytes exactly as handed over. The compressed flag is only copied into the key, so
  // whoever calls must already have compressed the data it describes.
  Result<BlobKey> putData(const Bytes& data, bool compressed, const std::vector<BlobKey>& existing) override {
    auto sha1 = Digest::digest(Digest::Algorithm::SHA1, data, "test");
    if (!sha1) return fail(sha1.error());
    BlobKey::SHA1Bytes bytes;
    std::copy(sha1->begin(), sha1->end(), bytes.begin());
    BlobKey key(StorageType::S3, std::nullopt, 0, std::nullopt, bytes, true, compressed);
    // A match returns before anything is stored, so a caller that passes its earlier key gets that
    // key back and the map stays as it was.
    for (const auto& e : existing)
      if (e.isEqualToBlobKey(key)) return e;
    blobs[key.sha1()] = data;
    return key;
  }
  // Equal bytes share one entry, so the size counts distinct contents, not calls.
  std::map<std::string, Bytes> blobs;
};

TEST(FileAttributesTest, KindsOfItems) {
  test::ScratchDir dir;
  const std::string file = (dir / "file").string();
  test::writeFile(file, "x");
  const std::string folder = (dir / "folder").string();
  std::filesystem::create_directory(folder);
  const std::string dangling = (dir / "dangling").string();
  // A relative target is resolved from the link's own directory. Nothing there is called
  // "nowhere", while "file" below does exist.
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  const std::string link = (dir / "link").string();
  ASSERT_EQ(symlink("file", link.c_str()), 0);
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string path;
    bool targetExists;
    // Absent and empty differ here: the folder expects a present but empty string, the other kinds
    // expect no value at all.
    std::optional<std::string> type;  // and creator
    bool hasCreateTime;               // where the file system records birth times
  };
  const std::vector<Case> cases = {
      {file, true, std::nullopt, true},
      {folder, true, std::string(), true},
      {link, true, std::nullopt, true},
      {dangling, false, std::nullopt, false},
      {fifo, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = FileAttributes::createWithPath(c.path, test::lstatOf(c.path));
    ASSERT_TRUE(a) << a.error().description();
    EXPECT_EQ(a->targetExists(), c.targetExists);
    EXPECT_EQ(a->finderFlags(), 0);
    EXPECT_EQ(a->extendedFinderFlags(), 0);
    EXPECT_EQ(a->finderFileType(), c.type);
    EXPECT_EQ(a->finderFileCreator(), c.type);
    EXPECT_FALSE(a->isFileExtensionHidden());
    // Zero seconds is required for the dangling link and tolerated for the others, since some file
    // systems record no birth time. Either way the nanoseconds must be zero too.
    if (!c.hasCreateTime || a->createTime_sec() == 0) {
      if (!c.hasCreateTime) {
        EXPECT_EQ(a->createTime_sec(), 0);
      }
      EXPECT_EQ(a->createTime_nsec(), 0);
    } else {
      // The items were made moments ago, so a birth time within a minute of now shows that a real
      // time was read, with room for coarse clocks.
      EXPECT_LE(std::abs(a->createTime_sec() - now), 60);
      EXPECT_LT(a->createTime_nsec(), 1'000'000'000);
    }
  }

  // The stat belongs to a file that exists, so the failure has to come from looking up the path
  // itself.
  auto gone = FileAttributes::createWithPath((dir / "gone").string(), test::lstatOf(file));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isErrorWithDomain(FileAttributes::errorDomain(), -1));
  EXPECT_TRUE(gone.error().description().starts_with("[FileAttributes attributesOfItemAtPath:"));
}

TEST(FileAttributesTest, AppliersOfModeOwnerAndTime) {
  test::ScratchDir dir;
  const std::string file = (dir / "file").string();
  test::writeFile(file, "x");
  VOG_ASSERT_OK(FileAttributes::applyMode(0640, file, false));
  ASSERT_TRUE(FileAttributes::applyMTime(1'000'000'000, 500'000'000, file));
  // Setting the user's own uid and gid needs no root rights. It comes after the time on purpose or
  // not, a change of owner leaves the modification time alone, so the checks below still hold.
  VOG_ASSERT_OK(FileAttributes::applyUID(static_cast<int>(getuid()), static_cast<int>(getgid()), file));
  const struct stat st = test::lstatOf(file);
  // The mask drops the file type bits, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
  VOG_EXPECT_OK(FileAttributes::applyFinderFlags(0x4000, file, false));
  auto missing = FileAttributes::applyMTime(0, 0, (dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isErrorWithDomain(kUnixErrorDomain, ENOENT));
}

TEST(SymlinkTargetTest, ReadsLongAndNonUTF8TargetsWhole) {
  test::ScratchDir dir;
  std::string longTarget;
  // Each round adds 29 characters, the number and a slash: 1160 + 70 + 40 = 1270 bytes, past a
  // 1024-byte buffer yet below Linux's path limit.
  for (int i = 0; i < 40; ++i) longTarget += "a-rather-long-component-name-" + std::to_string(i) + "/";
  ASSERT_GT(longTarget.size(), 1024u);
  // The byte 0xff never occurs in UTF-8, so any conversion to text on the way would change or
  // reject this target.
  const std::string oddTarget = "caf\xe9\xff/x";
  const std::vector<std::string> targets = {"t", longTarget, oddTarget};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string link = (dir / ("l" + std::to_string(i))).string();
    ASSERT_EQ(symlink(targets[i].c_str(), link.c_str()), 0);
    struct stat st = test::lstatOf(link);
    auto bytes = SymlinkTarget::read(link, st);
    VOG_ASSERT_OK(bytes);
    EXPECT_EQ(stringFromBytes(*bytes), targets[i]);
    st.st_size = 0;  // a stale or absent size only changes the first buffer
    EXPECT_EQ(stringFromBytes(SymlinkTarget::read(link, st).value()), targets[i]);
  }
  // readlink reports EINVAL for an item that is not a link, here a directory.
  auto notLink = SymlinkTarget::read(dir.path().string(), test::lstatOf(dir.path().string()));
  ASSERT_FALSE(notLink);
  EXPECT_TRUE(notLink.error().isErrorWithDomain(kUnixErrorDomain, EINVAL));
  EXPECT_TRUE(notLink.error().description().starts_with("failed to read symlink "));
}

TEST(RegularFileOpenerTest, OpensOnlyTheFileThatWasScanned) {
  test::ScratchDir dir;
  const std::string path = (dir / "f").string();
  test::writeFile(path, "data");
  // Every later open is compared with this one stat, while the item under the path is swapped
  // three times.
  const struct stat scanned = test::lstatOf(path);
  {
    auto file = RegularFileOpener::open(path, scanned);
    ASSERT_TRUE(file) << file.error().description();
    char buf[8];
    EXPECT_EQ(::read(file->get(), buf, sizeof buf), 4);
    // Without close-on-exec, a program started while the file is open would inherit the
    // descriptor.
    EXPECT_TRUE(fcntl(file->get(), F_GETFD) & FD_CLOEXEC);
  }
  // A FIFO put in its place: refused at once, no hang waiting for a writer.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto fifo = RegularFileOpener::open(path, scanned);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().isErrorWithDomain(RegularFileOpener::errorDomain(), RegularFileOpener::kReplaced));
  // A symbolic link put in its place is not followed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  test::writeFile((dir / "other").string(), "other");
  ASSERT_EQ(symlink("other", path.c_str()), 0);
  auto link = RegularFileOpener::open(path, scanned);
  ASSERT_FALSE(link);
  // ELOOP is what open gives for a link under O_NOFOLLOW, so this is a system error and not
  // kReplaced.
  EXPECT_TRUE(link.error().isErrorWithDomain(kUnixErrorDomain, ELOOP));
  // Another regular file under the same name.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  test::writeFile(path, "new");
  auto replaced = RegularFileOpener::open(path, scanned);
  // The file system may give the new file the inode number just freed. The two could then look the
  // same, so refusal is demanded only when the numbers differ.
  if (test::lstatOf(path).st_ino != scanned.st_ino) {
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code(), RegularFileOpener::kReplaced);
  }
}

TEST(MetadataBlobsTest, StoresTheThreeBlobsInTheirFormats) {
  test::ScratchDir dir;
  MemorySink sink;
  const std::string file = (dir / "file").string();
  test::writeFile(file, "x");

  auto none = MetadataBlobs::putXAttrs(file, sink, {});
  VOG_ASSERT_OK(none);
  EXPECT_FALSE(none->blobKey);
  EXPECT_EQ(none->size, 0u);
  EXPECT_FALSE(none->compressed);
  EXPECT_TRUE(sink.blobs.empty());

  // Starts as a failure; the block below is skipped where setfattr is absent or the file system
  // refuses user attributes.
  int status = -1;
  test::runCommand("setfattr -n user.k -v hello " + test::shellQuoted(file) + " 2>/dev/null", &status);
  if (status == 0) {
    auto x = MetadataBlobs::putXAttrs(file, sink, {});
    VOG_ASSERT_OK(x);
    ASSERT_TRUE(x->blobKey);
    // Counts the value "hello" alone, neither the name nor the length of the stored blob.
    EXPECT_EQ(x->size, 5u);
    EXPECT_TRUE(x->compressed);
    EXPECT_TRUE(x->blobKey->compressed());
    const std::string blobPath = (dir / "xattrs.gz").string();
    const Bytes& blob = sink.blobs.at(x->blobKey->sha1());
    std::ofstream(blobPath, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()),
                                                    static_cast<std::streamsize>(blob.size()));
    // Python prints the unpacked bytes with escapes: the header, an eight-byte 1, a single byte 1,
    // then the name and the value, each behind an eight-byte big-endian length (6 for "user.k", 5
    // for "hello").
    EXPECT_EQ(test::runCommand(test::stdlibPython3() + " -c 'import gzip,sys; print(gzip.open(sys.argv[1]).read())' " +
                               test::shellQuoted(blobPath)),
              "b'XAttrSetV002\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
              "\\x06user.k\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x05hello'\n");
    // The same attributes again: the existing key comes back, nothing new is stored.
    const std::size_t stored = sink.blobs.size();
    // The sink hashes the compressed bytes, so this holds only if packing the same attributes
    // twice gives identical output.
    auto again = MetadataBlobs::putXAttrs(file, sink, {*x->blobKey});
    VOG_ASSERT_OK(again);
    EXPECT_EQ(*again->blobKey, *x->blobKey);
    EXPECT_EQ(sink.blobs.size(), stored);
  }

  // ACL text as libacl writes it for a file with an extended ACL.
  const std::string aclText = "user::rw-\nuser:nobody:r--\ngroup::r--\nmask::r--\nother::r--\n";
  // Passing the text directly checks the format even where setfacl cannot run.
  auto acl = MetadataBlobs::putACLText(aclText, sink, {});
  VOG_ASSERT_OK(acl);
  ASSERT_TRUE(acl->blobKey);
  EXPECT_TRUE(acl->compressed);
  const std::string aclPath = (dir / "acl.gz").string();
  const Bytes& aclBlob = sink.blobs.at(acl->blobKey->sha1());
  std::ofstream(aclPath, std::ios::binary).write(reinterpret_cast<const char*>(aclBlob.data()),
                                                 static_cast<std::streamsize>(aclBlob.size()));
  EXPECT_EQ(test::runCommand("gzip -dc " + test::shellQuoted(aclPath)), aclText);
  auto noACL = MetadataBlobs::putACLText(std::nullopt, sink, {});
  VOG_ASSERT_OK(noACL);
  EXPECT_FALSE(noACL->blobKey);
  EXPECT_FALSE(noACL->compressed);

  // A real file's ACL set with setfacl, read through FileACL.
  const std::string aclFile = (dir / "aclfile").string();
  test::writeFile(aclFile, "y");
  // A new file has only its mode bits, which must not produce a blob.
  auto plain = MetadataBlobs::putACL(aclFile, sink, {});
  VOG_ASSERT_OK(plain);
  EXPECT_FALSE(plain->blobKey);
  test::runCommand("setfacl -m u:nobody:r " + test::shellQuoted(aclFile) + " 2>/dev/null", &status);
  if (status == 0) {
    auto real = MetadataBlobs::putACL(aclFile, sink, {});
    ASSERT_TRUE(real) << real.error().description();
    ASSERT_TRUE(real->blobKey);
    const std::string realPath = (dir / "realacl.gz").string();
    const Bytes& realBlob = sink.blobs.at(real->blobKey->sha1());
    std::ofstream(realPath, std::ios::binary).write(reinterpret_cast<const char*>(realBlob.data()),
                                                    static_cast<std::streamsize>(realBlob.size()));
    // Looks for the one entry that was added, as the other lines depend on the mode the file was
    // created with.
    EXPECT_NE(test::runCommand("gzip -dc " + test::shellQuoted(realPath)).find("user:nobody:r--"), std::string::npos);
  }

  // A link's target, uncompressed, whole and byte for byte.
  const std::string target = std::string(1500, 'd') + "\xff";
  const std::string link = (dir / "link").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The target is 1501 bytes and names nothing that exists, so it must be read from the link
  // without being resolved.
  auto s = MetadataBlobs::putSymlinkTarget(link, test::lstatOf(link), sink);
  VOG_ASSERT_OK(s);
  EXPECT_EQ(s->uncompressedDataSize, target.size());
  EXPECT_FALSE(s->blobKey.compressed());
  EXPECT_EQ(stringFromBytes(sink.blobs.at(s->blobKey.sha1())), target);
}

}  // namespace
}  // namespace vog
