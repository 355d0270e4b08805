// The job parameter record's wire form, checked byte for byte against a
// python3 struct rendering of the same fields.
#include <gtest/gtest.h>

#include "engine/BackupParamSet.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/shared/StringExtra.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Builds the same destination from fixed values on each call, so a test can make it again and
// still expect identical bytes.
Target makeTarget() {
  return Target("2C3C6F7C-8A55-4D0B-9A0E-0F3B7A1D2E4F",
                EndpointURL::createWithString("https://AKIAEXAMPLE@s3.amazonaws.com/my-bucket").value(),
                TargetSchedule(1, 0, 0, 3, 24, false, 0, 0), false);
}

// Writes the record into memory. The flush comes before the return because buffered bytes may not
// have reached the result until then.
Bytes wireForm(const BackupParamSet& params) {
  Bytes out;
  {
    BufferedOutputStream bos(out);
    VOG_EXPECT_OK(params.writeTo(bos));
    VOG_EXPECT_OK(bos.flush());
  }
  return out;
}

// Supplies the destination's part of the expected record. It comes from the same writer the record
// uses, so these tests pin the fields around the destination, not the destination's own layout.
Bytes targetStreamForm(const Target& target) {
  Bytes out;
  BufferedOutputStream bos(out);
  VOG_EXPECT_OK(target.writeTo(bos));
  VOG_EXPECT_OK(bos.flush());
  return out;
}

// Hands the parse result back unchecked, so a caller can test for failure as well as success.
// Bytes left over after the record go unnoticed here.
Result<BackupParamSet> readBack(const Bytes& bytes) {
  BufferedInputStream is(std::make_unique<DataInputStream>(bytes, "params"));
  return BackupParamSet::createWithBufferedInputStream(is);
}

// The expected bytes, put together by python3 struct around the
// destination's own stream form.
std::string pythonWireHex(const Target& target, const char* uuidExpr, const char* tail) {
  const std::string targetHex = StringExtra::hexStringWithData(targetStreamForm(target));
  // The UUID and tail arguments are pasted in as Python expressions, so they must be valid Python:
  // b'ABC' or None for the first, a bytes value for the second. The '>' formats are big-endian
  // without padding, so '>BQ' gives exactly 9 bytes.
  const std::string script = std::string("import struct,sys\n") + "t=bytes.fromhex('" + targetHex + "')\n" +
                             "u=" + uuidExpr + "\n" +
                             "s=struct.pack('>i',5)+t+(b'\\x00' if u is None else struct.pack('>BQ',1,len(u))+u)" +
                             "+struct.pack('>II',501,20)+" + tail + "\n" + "sys.stdout.write(s.hex())\n";
  // The process id keeps parallel test processes apart. Calls within one process share the name,
  // so they must run one after another.
  const auto scriptPath = std::filesystem::temp_directory_path() / ("vog_params_" + std::to_string(::getpid()) + ".py");
  {
    FILE* f = std::fopen(scriptPath.c_str(), "w");
    std::fputs(script.c_str(), f);
    // Closing pushes the buffered script to disk before the interpreter opens it.
    std::fclose(f);
  }
  int status = 0;
  std::string out = test::runCommand("/usr/bin/python3 " + test::shellQuoted(scriptPath.string()), &status);
  std::filesystem::remove(scriptPath);
  EXPECT_EQ(status, 0);
  return out;
}

TEST(BackupParamSetTest, GoldenBytesBothWays) {
  const Target target = makeTarget();
  BackupParamSet params(5, target, std::string("ABC"), 501, 20, false, true);
  const Bytes bytes = wireForm(params);
  EXPECT_EQ(StringExtra::hexStringWithData(bytes), pythonWireHex(target, "b'ABC'", "bytes([0,1])"));

  // The documented tail after the destination: 01, length 3, "ABC", 501, 20, NO, YES.
  const Bytes targetBytes = targetStreamForm(target);
  // With "ABC" this is the destination's size plus 26. It is an assertion because the slices below
  // index by these sizes, and the unsigned subtraction would wrap on a record that came out too
  // short.
  ASSERT_EQ(bytes.size(), 4 + targetBytes.size() + 1 + 8 + 3 + 4 + 4 + 1 + 1);
  EXPECT_EQ(StringExtra::hexStringWithData({bytes.data(), 4}), "00000005");
  EXPECT_EQ(StringExtra::hexStringWithData({bytes.data() + 4 + targetBytes.size(), bytes.size() - 4 - targetBytes.size()}),
            "01" "0000000000000003" "414243" "000001f5" "00000014" "00" "01");

  auto back = readBack(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(back->logLevel(), 5);
  EXPECT_EQ(back->target(), target);
  EXPECT_EQ(back->computerUUID(), std::optional<std::string>("ABC"));
  EXPECT_EQ(back->targetUID(), 501u);
  EXPECT_EQ(back->targetGID(), 20u);
  EXPECT_FALSE(back->uploadInParallel());
  EXPECT_TRUE(back->thinBackups());
  // No priority was passed to the constructor, and the byte count above leaves no room for one, so
  // this value is not a stored field of its own.
  EXPECT_EQ(back->processPriority(), 20);
  EXPECT_EQ(wireForm(*back), bytes);
}

// Without a UUID the single 00 byte stands alone, with no length after it: 1 byte where "ABC"
// takes 12. The flags are the reverse of the golden test's, so swapping them would show.
TEST(BackupParamSetTest, MissingComputerUUIDIsPresentByteZero) {
  const Target target = makeTarget();
  BackupParamSet params(5, target, std::nullopt, 501, 20, true, false);
  const Bytes bytes = wireForm(params);
  EXPECT_EQ(StringExtra::hexStringWithData(bytes), pythonWireHex(target, "None", "bytes([1,0])"));
  auto back = readBack(bytes);
  VOG_ASSERT_OK(back);
  EXPECT_FALSE(back->computerUUID().has_value());
  EXPECT_TRUE(back->uploadInParallel());
}

TEST(BackupParamSetTest, EveryCutIsRefusedWithTheStreamError) {
  const Bytes bytes = wireForm(BackupParamSet(5, makeTarget(), std::string("ABC"), 501, 20, false, true));
  // The cuts fall before any data, inside the 4-byte log level, 6 bytes into the destination,
  // before both flags and before the last flag.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{10}, bytes.size() - 2, bytes.size() - 1}) {
    Bytes shortBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    auto back = readBack(shortBytes);
    ASSERT_FALSE(back.has_value()) << "cut at " << cut;
    // Earlier cuts need only fail, with whatever error the field being read reports.
    if (cut >= bytes.size() - 2) {  // inside the flags: the stream's end-of-stream error
      EXPECT_TRUE(back.error().isErrorWithDomain(BufferedInputStream::errorDomain(), ErrorCode::EndOfStream))
          << back.error().domain() << " " << back.error().code();
    }
  }
}

TEST(BackupParamSetTest, CreatingInitializerTakesTheProcessOwnerAndTargetCanBeReplaced) {
  // This constructor takes no ids, so the record must pick up the real user and group of the
  // running process.
  BackupParamSet params(3, makeTarget(), std::string("C"), false, false);
  EXPECT_EQ(params.targetUID(), ::getuid());
  EXPECT_EQ(params.targetGID(), ::getgid());
  Target other("11111111-2222-3333-4444-555555555555",
               EndpointURL::createWithString("sftp://me@host.example/backups").value(), TargetSchedule(), false);
  params.setTarget(other);
  EXPECT_EQ(params.target(), other);
}

}  // namespace
}  // namespace vog
