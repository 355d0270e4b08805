/*
 * Checks mount points, ACLs, computer identity, OS version and file attributes, partly on fixed
 * texts and partly on the machine running the tests. The fixed texts pin down parsing exactly; the
 * live checks compare with tools such as getfacl and stat, or ask only for what a Linux system
 * with /proc has. ACL tests skip when setfacl fails on the scratch folder. Much of the checking is
 * about telling "there is none", a successful empty result, from a real error.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "groundwork/shared/Computer.h"
#include "groundwork/shared/ComputerGUID.h"
#include "groundwork/shared/FSStat.h"
#include "groundwork/shared/FileACL.h"
#include "groundwork/shared/FileAttributes.h"
#include "groundwork/shared/System.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using test::runCommand;
using test::ScratchDir;

// The longest mount point that covers the path in whole components wins. "/Volumes/Datax"
// therefore belongs to "/", not to "/Volumes/Data", and "/Volumes/Data 2/z" belongs to its own
// volume.
TEST(FSStatTest, MountPointOfAPath) {
  std::vector<std::string> mounts = {"/", "/Volumes/Data", "/Volumes/Data 2", "/Volumes/Data/inner"};
  struct Case {
    const char* path;
    const char* mount;
  } cases[] = {
      {"/Volumes/Data/x", "/Volumes/Data"},     {"/Volumes/Data 2", "/Volumes/Data 2"},
      {"/Volumes/Data", "/Volumes/Data"},       {"/Users/x", "/"},
      {"/", "/"},                               {"/Volumes/Data/inner/y", "/Volumes/Data/inner"},
      {"/Volumes/Datax", "/"},                  {"/Volumes/Data 2/z", "/Volumes/Data 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(FSStat::mountPointForPath(c.path, mounts), c.mount) << c.path;

  FSStat fs;
  auto proc = fs.mountPointForPath("/proc/self/status");
  VOG_ASSERT_OK(proc);
  EXPECT_EQ(*proc, "/proc");
  ASSERT_FALSE(fs.entries().empty());
  EXPECT_EQ(fs.volumeNameForPath("/proc/1"), "proc");
}

TEST(FSStatTest, ParsesMountInfoWithEscapes) {
  // The optional fields before " - " vary in number: one, two and none in the valid lines. The
  // file system type and source therefore have to be found from the separator, not by a fixed
  // position.
  std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /mnt/My\\040Disk\\011x rw master:2 shared:3 - fuse.sshfs user@host:/a\\134b rw\n"
      "bad line\n"
      "41 22 0:36 / /run/map rw - autofs map\\040auto_home rw";
  auto entries = FSStat::parseMountInfo(text);
  // The malformed line is skipped without spoiling the others, and the last line counts although
  // it has no line break.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].fsTypeName, "ext4");
  EXPECT_EQ(entries[0].mountedFrom, "/dev/sda1");
  // Octal escapes are decoded: \040 is a space, \011 a tab and, in the source below, \134 a
  // backslash.
  EXPECT_EQ(entries[1].mountPoint, "/mnt/My Disk\tx");
  EXPECT_EQ(entries[1].fsTypeName, "fuse.sshfs");
  EXPECT_EQ(entries[1].mountedFrom, "user@host:/a\\b");
  EXPECT_EQ(entries[2].mountedFrom, "map auto_home");

  FSStat fs;
  // The space is percent-escaped and the slashes are kept.
  EXPECT_EQ(*fs.urlForMountPoint("/Volumes/Data 2"), "file://localhost/Volumes/Data%202");
  auto volumes = fs.mountedVolumes();
  VOG_ASSERT_OK(volumes);
  bool sawRoot = false;
  for (const auto& v : *volumes) sawRoot = sawRoot || v.mountPoint() == "/";
  EXPECT_TRUE(sawRoot);
  Volume v("file://localhost/", "/", "/dev/sda1", "ext4", 0, 0, "/");
  EXPECT_EQ(v.description(), "<Volume:  url=file://localhost/ mountpoint=/>");
}

TEST(FileACLTest, ExtendedACLRoundTripsThroughItsText) {
  ScratchDir dir;
  std::string a = (dir / "a").string(), b = (dir / "b").string(), link = (dir / "link").string();
  test::writeFile(a, "a");
  test::writeFile(b, "b");
  symlink(a.c_str(), link.c_str());
  auto none = FileACL::aclText(a);
  VOG_ASSERT_OK(none);
  // A file with plain mode bits has no extended ACL, which is a success holding no text.
  EXPECT_FALSE(none->has_value());

  int status = -1;
  std::string out = runCommand("setfacl -m u:nobody:r,g:nogroup:rw " + test::shellQuoted(a) + " 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the scratch file system takes no ACLs: " << out;
  auto text = FileACL::aclText(a);
  VOG_ASSERT_OK(text);
  ASSERT_TRUE(text->has_value());
  EXPECT_NE((*text)->find("user:nobody:r--"), std::string::npos) << **text;
  auto link_text = FileACL::aclText(link);
  VOG_ASSERT_OK(link_text);
  // The link's target has an ACL by now, so an empty result shows that the link is not followed.
  EXPECT_FALSE(link_text->has_value());

  VOG_ASSERT_OK(FileACL::writeACLText(**text, b));
  // With -c, getfacl leaves out the header that names the file, so the outputs for two files can
  // be compared directly.
  std::string ga = runCommand("getfacl -c " + test::shellQuoted(a) + " 2>/dev/null");
  std::string gb = runCommand("getfacl -c " + test::shellQuoted(b) + " 2>/dev/null");
  EXPECT_EQ(ga, gb);
  EXPECT_NE(gb.find("group:nogroup:rw-"), std::string::npos) << gb;

  auto bad = FileACL::writeACLText("not an acl", b);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().domain(), "UnixErrorDomain");
  EXPECT_TRUE(bad.error().description().starts_with("failed to convert ACL text 'not an acl' to ACL: "));
  // Writing to a symbolic link fails rather than changing its target, and reading a missing file
  // is an error, not an absent ACL.
  EXPECT_FALSE(FileACL::writeACLText(**text, link).has_value());
  EXPECT_FALSE(FileACL::aclText((dir / "missing").string()).has_value());
}

TEST(FileACLTest, FolderDefaultACLTravelsWithTheAccessACL) {
  ScratchDir dir;
  std::string src = (dir / "src").string(), dst = (dir / "dst").string(), file = (dir / "f").string();
  std::filesystem::create_directory(src);
  std::filesystem::create_directory(dst);
  test::writeFile(file, "f");
  int status = -1;
  // With -d the entry goes into the default ACL, which new files in the folder inherit; the
  // folder's own access is unchanged.
  std::string out = runCommand("setfacl -d -m u:nobody:rx " + test::shellQuoted(src) + " 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the scratch file system takes no ACLs: " << out;

  // Only a default ACL: the text holds just the "default:" lines.
  auto text = FileACL::aclText(src);
  VOG_ASSERT_OK(text);
  ASSERT_TRUE(text->has_value());
  EXPECT_NE((*text)->find("default:user:nobody:r-x"), std::string::npos) << **text;
  // The leading line break matters: without it the search would also match inside
  // "default:user:nobody".
  EXPECT_EQ((*text)->find("\nuser:nobody"), std::string::npos) << **text;

  runCommand("setfacl -m u:nobody:r " + test::shellQuoted(src));
  // Read again, now that the folder has an access ACL as well, so one text has to carry both.
  text = FileACL::aclText(src);
  ASSERT_TRUE(text.has_value() && text->has_value());
  VOG_ASSERT_OK(FileACL::writeACLText(**text, dst)) << **text;
  EXPECT_EQ(runCommand("getfacl -c " + test::shellQuoted(src) + " 2>/dev/null"),
            runCommand("getfacl -c " + test::shellQuoted(dst) + " 2>/dev/null"));
  // The default entry is r-x and the access entry is r--, so finding r-x here shows that the two
  // were not mixed up.
  EXPECT_NE(runCommand("getfacl -c -d " + test::shellQuoted(dst)).find("user:nobody:r-x"), std::string::npos);

  // A default ACL cannot go onto a plain file.
  EXPECT_FALSE(FileACL::writeACLText(**text, file).has_value());
}

TEST(ComputerTest, NameAndIdentity) {
  // Quotes around the value are removed and escaped quotes inside it are restored.
  EXPECT_EQ(Computer::nameFrom("PRETTY_HOSTNAME=\"Ann's \\\"Laptop\\\"\"\nICON_NAME=computer\n", "host"),
            "Ann's \"Laptop\"");
  EXPECT_EQ(Computer::nameFrom("PRETTY_HOSTNAME='single quoted'", "host"), "single quoted");
  EXPECT_EQ(Computer::nameFrom("# nothing\nCHASSIS=laptop\n", "host"), "host");
  // An empty value counts as missing and falls back to the host name; if that is empty too, a
  // fixed text is used.
  EXPECT_EQ(Computer::nameFrom("PRETTY_HOSTNAME=", "host"), "host");
  EXPECT_EQ(Computer::nameFrom(std::nullopt, ""), "unknown-computer-name");
  EXPECT_FALSE(Computer::name().empty());

  auto serial = Computer::serialNumber();
  auto machineId = Computer::readSmallFile("/etc/machine-id");
  // Guards against machines where the file is missing or holds no more than a line break.
  if (machineId && machineId->size() > 1) {
    ASSERT_TRUE(serial.has_value());
    // The serial number is the machine id without its final line break.
    EXPECT_EQ(*serial + "\n", *machineId);
  }
  // No result is accepted, as a machine may have no usable network interface; otherwise it is the
  // six bytes of a MAC address.
  if (auto mac = ComputerGUID::myComputerGUID()) {
    EXPECT_EQ(mac->size(), 6u);
  }
}

TEST(SystemTest, VersionFromOSRelease) {
  ScratchDir dir;
  // VERSION is there as a decoy: the result has to come from VERSION_ID.
  test::writeFile(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"10.11\"\nVERSION=\"10 (buster)\"\n");
  test::writeFile(dir / "no-version", "NAME=Thing\n");
  EXPECT_EQ(*System::productVersion((dir / "os-release").string()), "10.11");
  auto missing = System::productVersion((dir / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isErrorWithDomain("SystemErrorDomain", -1));
  // An unreadable file and a file without a version share the domain but give different messages.
  EXPECT_EQ(missing.error().description(), "failed to parse " + (dir / "none").string());
  auto noVersion = System::productVersion((dir / "no-version").string());
  ASSERT_FALSE(noVersion.has_value());
  EXPECT_EQ(noVersion.error().description(), "ProductVersion not found in " + (dir / "no-version").string());
  // The second component is the result. Without one, or when the first is not a number, the result
  // is -1.
  EXPECT_EQ(System::minorVersionOf("10.11.6"), 11);
  EXPECT_EQ(System::minorVersionOf("12"), -1);
  EXPECT_EQ(System::minorVersionOf("x.1"), -1);
  VOG_EXPECT_OK(System::productVersion());
}

TEST(FileAttributesTest, CreationTimeAgreesWithStat) {
  ScratchDir dir;
  std::string path = (dir / "f").string();
  test::writeFile(path, "x");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // The stat structure has no birth time, so the path is passed along with it.
  auto attrs = FileAttributes::create(path, st);
  VOG_ASSERT_OK(attrs);
  EXPECT_EQ(attrs->finderFlags(), 0);
  EXPECT_EQ(attrs->extendedFinderFlags(), 0);
  // GNU stat prints the birth time in seconds, or 0 / "-" where the file system has none.
  std::string birth = runCommand("stat -c %W " + test::shellQuoted(path));
  while (!birth.empty() && birth.back() == '\n') birth.pop_back();
  // Both ways of printing "no birth time" become 0, the value the attributes use for it.
  std::int64_t expected = (birth == "-" || birth.empty()) ? 0 : std::stoll(birth);
  EXPECT_EQ(attrs->createTime_sec(), expected);
  if (expected == 0) {
    EXPECT_EQ(attrs->createTime_nsec(), 0);
  }

  // A file that is gone gives default attributes rather than an error, even though the stat data
  // passed in belongs to an existing file.
  auto missing = FileAttributes::create((dir / "missing").string(), st);
  VOG_ASSERT_OK(missing);
  EXPECT_EQ(*missing, FileAttributes());
}

}  // namespace
}  // namespace vog
