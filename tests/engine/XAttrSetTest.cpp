/*
 * Checks XAttrSet against outside tools: setfattr sets attributes, createWithPath reads them,
 * toData serialises them and python3 parses the bytes, so a mistake made alike by the class's
 * writer and reader would still show. The tests share no state, as each works in its own scratch
 * folder. Where the file system refuses user attributes, the checks that depend on them are
 * skipped, not failed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "engine/XAttrSet.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/Gzip.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Sets an attribute with the real tool; false when the file system refuses.
bool setfattr(const std::string& path, const std::string& name, const std::string& value, bool noDereference = false) {
  // Starts as a failure, so that a run that leaves the status untouched does not count as success.
  int status = -1;
  // With -h the tool acts on a link itself, not on its target. setfattr reads a value that begins
  // with 0x as hexadecimal, which is how a test below stores bytes that are not text.
  test::runCommand("setfattr " + std::string(noDereference ? "-h " : "") + "-n " + test::shellQuoted(name) + " -v " +
                       test::shellQuoted(value) + " " + test::shellQuoted(path) + " 2>/dev/null",
                   &status);
  return status == 0;
}

// The blob parsed by python3's gzip and struct: one line per attribute,
// "<name hex> <value hex>", after a first line with the count.
std::string parsedByPython(const std::filesystem::path& blob) {
  // The layout is a 12-byte header and a big-endian 64-bit count, then for each attribute a byte
  // 1, the name's length and bytes, and the value's length and bytes. The closing assert rejects
  // bytes left over after the last attribute.
  const std::string script = R"PY(
import gzip, struct, sys
data = gzip.open(sys.argv[1]).read()
assert data[:12] == b"XAttrSetV002", data[:12]
(count,) = struct.unpack(">Q", data[12:20])
pos = 20
print(count)
for _ in range(count):
    assert data[pos] == 1
    (n,) = struct.unpack(">Q", data[pos + 1:pos + 9]); pos += 9
    name = data[pos:pos + n]; pos += n
    (m,) = struct.unpack(">Q", data[pos:pos + 8]); pos += 8
    value = data[pos:pos + m]; pos += m
    print(name.hex(), value.hex())
assert pos == len(data)
)PY";
  const std::string scriptPath = blob.string() + ".py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(scriptPath) << script;
  int status = -1;
  std::string out = test::runCommand(
      test::stdlibPython3() + " " + test::shellQuoted(scriptPath) + " " + test::shellQuoted(blob.string()), &status);
  // EXPECT, since a fatal ASSERT needs a function that returns void.
  EXPECT_EQ(status, 0) << out;
  return out;
}

// Gives lower-case digits like Python's hex(), so expected lines can be built from names. The
// bytes are taken as unsigned: 0xe9 gives digits 14 and 9, "e9", where a signed char would give a
// negative index.
std::string hexOfText(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(XAttrSetTest, TheFiftyNineByteExample) {
  XAttrSet set;
  set.setAttribute("a", Bytes{'x', 'y', 'z'});
  set.setAttribute("b", Bytes{});
  EXPECT_EQ(set.count(), 2u);
  EXPECT_EQ(set.dataLength(), 3u);
  const Bytes data = set.toData();
  // 12 for the header and 8 for the count, then 1+8+1+8+3 = 21 for "a" and 1+8+1+8+0 = 18 for "b".
  ASSERT_EQ(data.size(), 59u);

  test::ScratchDir dir;
  test::writeFile(dir / "raw", data);
  int status = -1;
  // The ">" means big-endian without padding, and unpack fails unless the format covers the data
  // exactly, so this fixes the place of every field.
  const std::string out = test::runCommand(test::stdlibPython3() +
                                               " -c 'import struct,sys\nd=open(sys.argv[1],\"rb\").read()\n"
                                               "print(struct.unpack(\">12sQBQ1sQ3sBQ1sQ\", d))' " +
                                               test::shellQuoted((dir / "raw").string()),
                                           &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(out, "(b'XAttrSetV002', 2, 1, 1, b'a', 3, b'xyz', 1, 1, b'b', 0)\n");

  auto is = DataInputStream::overView(data, "blob");
  BufferedInputStream bis(*is);
  auto back = XAttrSet::createWithBufferedInputStream(bis);
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(back->attributes(), set.attributes());

  Bytes bad = data;
  // Index 11 is the last header byte, so V002 becomes V003: another version is refused with its
  // own code instead of being parsed.
  bad[11] = '3';
  auto badIs = DataInputStream::overView(bad, "bad");
  BufferedInputStream badBis(*badIs);
  auto refused = XAttrSet::createWithBufferedInputStream(badBis);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isErrorWithDomain(XAttrSet::errorDomain(), -3));
  EXPECT_EQ(refused.error().description(), "invalid XAttrSet header");
}

TEST(XAttrSetTest, CapturesRealAttributesWithBytesNamesAndNoACLs) {
  test::ScratchDir dir;
  const std::string file = (dir / "file").string();
  test::writeFile(file, Bytes{1, 2, 3});

  // A file without attributes is a success with an empty set, not an error.
  auto none = XAttrSet::createWithPath(file);
  VOG_ASSERT_OK(none);
  EXPECT_EQ(none->count(), 0u);
  EXPECT_EQ(none->dataLength(), 0u);

  const std::string oddName = "user.caf\xe9\xff";  // not UTF-8
  // The first write doubles as the probe for support. GTEST_SKIP leaves the test, so the writes
  // after it can be asserted.
  if (!setfattr(file, "user.alpha", "abc")) GTEST_SKIP() << "file system refuses user extended attributes";
  ASSERT_TRUE(setfattr(file, "user.empty", ""));
  // Stored as the three bytes 00 ff 10. The leading zero byte would cut the value short if it were
  // handled as a C string.
  ASSERT_TRUE(setfattr(file, oddName, "0x00ff10"));
  int status = -1;
  // The tool may be absent or the file system may lack ACLs, so the ACL check below runs only if
  // this succeeded.
  test::runCommand("setfacl -m u:nobody:r " + test::shellQuoted(file) + " 2>/dev/null", &status);
  const bool haveACL = status == 0;

  auto set = XAttrSet::createWithPath(file);
  ASSERT_TRUE(set) << set.error().description();
  ASSERT_EQ(set->count(), 3u);
  // Only values count: 3 for "abc", 0 for the empty one and 3 for the hexadecimal one.
  EXPECT_EQ(set->dataLength(), 6u);
  EXPECT_EQ(set->attributes().at("user.alpha"), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(set->attributes().at(oddName), (Bytes{0x00, 0xff, 0x10}));
  EXPECT_TRUE(set->attributes().at("user.empty").empty());
  if (haveACL) {
    char buf[256];
    // Shows first that the file really has the ACL; without that, its absence from the set would
    // prove nothing.
    ASSERT_GT(lgetxattr(file.c_str(), "system.posix_acl_access", buf, sizeof buf), 0);
    EXPECT_EQ(set->attributes().count("system.posix_acl_access"), 0u);
  }

  auto blob = Gzip::gzipDeflate(set->toData());
  VOG_ASSERT_OK(blob);
  test::writeFile(dir / "blob.gz", *blob);
  // The names come in byte order. The empty value leaves a space before the line end, because
  // print still writes its separator.
  EXPECT_EQ(parsedByPython(dir / "blob.gz"), "3\n" + hexOfText("user.alpha") + " 616263\n" + hexOfText(oddName) +
                                                 " 00ff10\n" + hexOfText("user.empty") + " \n");

  // Applied to another file, the tool reads back the same attributes.
  const std::string other = (dir / "other").string();
  test::writeFile(other, Bytes{});
  // An attribute that is not in the set: the comparison below holds only if applyToFile removes
  // it.
  ASSERT_TRUE(setfattr(other, "user.stale", "gone"));
  VOG_ASSERT_OK(set->applyToFile(other));
  auto reread = XAttrSet::createWithPath(other);
  VOG_ASSERT_OK(reread);
  EXPECT_EQ(reread->attributes(), set->attributes());
  EXPECT_EQ(test::runCommand("getfattr --only-values -n user.alpha " + test::shellQuoted(other) + " 2>/dev/null"),
            "abc");
}

TEST(XAttrSetTest, KindsAndFailures) {
  test::ScratchDir dir;
  // A FIFO, even with nothing reading it, yields an empty set without hanging.
  const std::string fifo = (dir / "fifo").string();
  // A plain open of a FIFO for reading waits for a writer, so code that opened it that way would
  // hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto fifoSet = XAttrSet::createWithPath(fifo);
  VOG_ASSERT_OK(fifoSet);
  EXPECT_EQ(fifoSet->count(), 0u);

  // A missing item fails in the Unix domain with its errno.
  auto missing = XAttrSet::createWithPath((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isErrorWithDomain(kUnixErrorDomain, ENOENT));

  // A folder's own attributes are read.
  const std::string folder = (dir / "folder").string();
  std::filesystem::create_directory(folder);
  // A plain condition instead of a skip, so that the link checks below still get their turn.
  if (setfattr(folder, "user.f", "1")) {
    auto folderSet = XAttrSet::createWithPath(folder);
    VOG_ASSERT_OK(folderSet);
    EXPECT_EQ(folderSet->names(), std::vector<std::string>{"user.f"});
  }

  // A symbolic link is described by its own attributes, never its target's.
  const std::string target = (dir / "target").string();
  test::writeFile(target, Bytes{});
  const std::string link = (dir / "link").string();
  // The relative target is resolved from the link's own folder, so it names the file made above.
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  if (!setfattr(target, "user.t", "target")) GTEST_SKIP() << "file system refuses user extended attributes";
  auto linkSet = XAttrSet::createWithPath(link);
  VOG_ASSERT_OK(linkSet);
  EXPECT_EQ(linkSet->attributes().count("user.t"), 0u);
  // Only privileged namespaces allow attributes on links themselves.
  if (setfattr(link, "trusted.l", "link", true)) {
    // Reached only if setfattr could write to the link itself; the trusted namespace needs
    // administrator rights.
    auto again = XAttrSet::createWithPath(link);
    VOG_ASSERT_OK(again);
    EXPECT_EQ(again->attributes().at("trusted.l"), (Bytes{'l', 'i', 'n', 'k'}));
  }
}

}  // namespace
}  // namespace vog
