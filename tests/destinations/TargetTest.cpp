// The destination record: endpoint parsing and the type rules, the XML
// property-list form checked both ways with python3 plistlib, the binary form
// against python3 struct, equality, secrets (in-memory keychain, and the real
// Secret Service under scripts/run-with-peers) and the connection factories.
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/S3TargetConnection.h"
#include "destinations/amazondrive/AmazonDriveTargetConnection.h"
#include "destinations/dropbox/DropboxTargetConnection.h"
#include "destinations/gcs/GCSTargetConnection.h"
#include "destinations/googledrive/GoogleDriveTargetConnection.h"
#include "destinations/onedrive/OneDriveTargetConnection.h"
#include "destinations/sftp/SFTPTargetConnection.h"
#include "destinations/Target.h"
#include "destinations/TargetFactory.h"
#include "destinations/UUIDShape.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/s3/S3Service.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using test::runCommand;
using test::ScratchDir;

// Default UUID of the records built here. Its 36 characters enter the byte offset worked out in
// the binary test, and the keychain test looks the stored entry up with it as the account.
constexpr const char* kUUID = "0B8E2E4C-6F4A-4C1E-9D2A-3F5B7C9D1E2F";

// A test URL that does not parse throws, so a typo in a test ends it with the offending text
// instead of dereferencing an empty result.
EndpointURL url(std::string_view text) {
  auto endpoint = EndpointURL::createWithString(text);
  if (!endpoint) throw std::logic_error("bad test URL " + std::string(text));
  return *endpoint;
}

// Each number in the schedule is different (3, 4, 15, 2, 24, 9, 17), so a writer or reader that
// swaps two of them changes the output. The plist and binary tests spell these values out again
// and must be changed together with them.
Target makeTarget(std::string_view endpoint, std::string uuid = kUUID) {
  return Target(std::move(uuid), url(endpoint), TargetSchedule(3, 4, 15, 2, 24, true, 9, 17), false);
}

// Writes the script to check.py in the scratch folder, replacing the previous one, and returns
// what it prints. Standard error is merged into the output, so a Python traceback ends up in the
// compared string and fails the test with its reason. A script that prints nothing must therefore
// return "".
std::string python(const ScratchDir& dir, const std::string& script, int* status = nullptr) {
  auto path = dir / "check.py";
  // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
  // and closed before the interpreter opens it.
  std::ofstream(path) << script;
  return runCommand(test::stdlibPython3() + " " + test::shellQuoted(path.string()) + " 2>&1", status);
}

TEST(EndpointURLTest, PartsOfProviderAndS3Endpoints) {
  // The trailing slash of "/my-bucket/backups/" is dropped from path(), and a port that was not
  // given reads as 0.
  auto s3 = url("https://AKIAEXAMPLE@s3-eu-west-1." + std::string(kAWSDomain) + "/my-bucket/backups/");
  EXPECT_EQ(s3.scheme(), "https");
  EXPECT_EQ(s3.user(), std::optional<std::string>("AKIAEXAMPLE"));
  EXPECT_EQ(s3.path(), "/my-bucket/backups");
  EXPECT_EQ(s3.port(), 0);

  auto sftp = url("sftp://me@server:2222/");
  EXPECT_EQ(sftp.host(), "server");
  EXPECT_EQ(sftp.port(), 2222);
  // The root is the exception to dropping the trailing slash: it stays "/", and a URL with no path
  // at all reads as "/" too.
  EXPECT_EQ(sftp.path(), "/");
  EXPECT_EQ(url("https://host").path(), "/");

  auto drive = url("googledrive://me%40example.com@www.googleapis.com/Vog%20Backups");
  EXPECT_EQ(drive.user(), std::optional<std::string>("me@example.com"));
  EXPECT_EQ(drive.path(), "/Vog Backups");
  EXPECT_EQ(url("SFTP://server/x").scheme(), "SFTP");

  // In turn: empty text, no scheme, no host, a port beyond 65535, a space in the host, and a bare
  // path.
  for (std::string_view bad : {"", "no scheme", "https://", "https://host:99999999/", "https://ho st/b", "/just/a/path"})
    EXPECT_FALSE(EndpointURL::createWithString(bad).has_value()) << bad;
}

TEST(TargetTest, TypeRulesAndDisplayNames) {
  const std::string aws = std::string(kAWSDomain);
  struct Row {
    std::string endpoint;
    std::int32_t type;
    std::string displayName;
    bool reliable;
  };
  // Some types follow from the scheme alone (sftp, dropbox, onedrive), others from the host under
  // https. Google Cloud Storage is reached both ways, by its own scheme and by the
  // storage.googleapis.com host. What matches no rule becomes S3-compatible and is displayed by
  // its host, without the port: "minio.example.net:9000" shows as "minio.example.net".
  const Row rows[] = {
      {"https://AK@s3-eu-west-1." + aws + "/b", kTargetAWS, "AWS " + AWSRegion::euWest1().shortDisplayName(), true},
      {"http://AK@" + AWSRegion::usEast1().s3Hostname() + "/b", kTargetAWS,
       "AWS " + AWSRegion::usEast1().shortDisplayName(), true},
      {"sftp://me@server:2222/backups", kTargetSFTP, "server", true},
      {"SFTP://me@server:2222/backups", kTargetS3Compatible, "server", true},
      {"googledrive://me@www.googleapis.com/Vog", kTargetGoogleDrive, "Google Drive Storage", true},
      {"googlecloudstorage://me@www.googleapis.com/b", kTargetGoogleCloudStorage, "Google Cloud Storage", true},
      {"dropbox://me@api.dropboxapi.com/Vog", kTargetDropbox, "Dropbox", true},
      {"onedrive://me@api.onedrive.com/Vog", kTargetOneDrive, "OneDrive", true},
      {"amazondrive://me@drive.amazonaws.com/Vog", kTargetAmazonDrive, "Amazon Cloud Drive", false},
      {"https://AK@s.greenqloud.com/b", kTargetGreenQloud, "GreenQloud", true},
      {"https://AK@objects.dreamhost.com/b", kTargetDreamObjects, "DreamObjects", true},
      {"https://GOOG@storage.googleapis.com/b", kTargetGoogleCloudStorage, "Google Cloud Storage", true},
      {"https://AK@minio.example.net:9000/b", kTargetS3Compatible, "minio.example.net", true},
      // The AWS rule needs http or https.
      {"ftp://AK@s3-eu-west-1." + aws + "/b", kTargetS3Compatible, "s3-eu-west-1." + aws, true},
  };
  for (const auto& row : rows) {
    Target target = makeTarget(row.endpoint);
    EXPECT_EQ(target.targetType(), row.type) << row.endpoint;
    EXPECT_EQ(target.endpointDisplayName(), row.displayName) << row.endpoint;
    EXPECT_EQ(target.hasReliableObjectList(), row.reliable) << row.endpoint;
  }
  // The type is fixed when the record is made.
  Target target = makeTarget("https://AK@minio.example.net/b");
  target.setEndpoint(url("dropbox://me@api.dropboxapi.com/Vog"));
  EXPECT_EQ(target.targetType(), kTargetS3Compatible);
  // The description is built from the current endpoint as host, colon and path, so it follows the
  // replacement although the type does not.
  EXPECT_EQ(target.description(), "api.dropboxapi.com:/Vog");
}

TEST(TargetTest, PlistIsReadByPlistlibInTheDocumentedOrder) {
  ScratchDir dir;
  Target target = makeTarget("dropbox://me@api.dropboxapi.com/Vog%20Folder/x");
  // The budget and RRS fields are given values that differ from false and 0, so a field that is
  // skipped or written as a blank shows up in the output.
  target.setBudgetEnabled(true);
  target.setBudgetDollars(12.5);
  target.setBudgetGB(300);
  target.setUseRRS(true);
  auto path = (dir / "t.target").string();
  // Passing the process's own user and group means that setting the file's owner needs no special
  // rights.
  VOG_ASSERT_OK(target.toPlist().writeXMLToFile(path, getuid(), getgid()));

  // plistlib loads into a dict, which keeps insertion order, so printing the keys checks the order
  // in which they stand in the file and not just their presence.
  std::string out = python(dir, fmt::format(R"(
import plistlib
d = plistlib.load(open({0}, 'rb'))
print(list(d.keys()))
print(list(d['targetSchedule'].keys()))
s = d['targetSchedule']
print(d['targetType'], d['uuid'], d['endpointDescription'], d['budgetEnabled'], d['budgetDollars'], d['useRRS'], d['budgetGB'])
print(s['dataVersion'], s['type'], s['numberOfHours'], s['minutesAfterHour'], s['backupHour'],
      s['budgetEnforcementIntervalHours'], s['pauseDuringWindow'], s['pauseFromHour'], s['pauseToHour'])
)",
                                            test::pythonQuoted(path)));
  // targetType is "s3" even for this Dropbox record: the provider is carried by the endpoint's
  // scheme and not by this key. The endpoint is stored in its escaped form, with "%20", unlike the
  // decoded text that path() gives.
  EXPECT_EQ(out,
            "['targetType', 'uuid', 'endpointDescription', 'targetSchedule', 'budgetEnabled', 'budgetDollars', "
            "'useRRS', 'budgetGB']\n"
            "['dataVersion', 'type', 'numberOfHours', 'minutesAfterHour', 'backupHour', "
            "'budgetEnforcementIntervalHours', 'pauseDuringWindow', 'pauseFromHour', 'pauseToHour']\n"
            "s3 " + std::string(kUUID) + " dropbox://me@api.dropboxapi.com/Vog%20Folder/x True 12.5 True 300\n"
            "1 3 4 15 2 24 True 9 17\n");
}

// Files written by python3 plistlib, read back by the registry's file reader.
TEST(TargetTest, PlistlibFilesAreRead) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string body;  // python dict literal
    std::string expectedPath;
    std::uint32_t budgetGB;
    std::uint32_t scheduleType;
  };
  // The doubled braces are fmt escapes for the single braces of the Python dict. Rows without a
  // targetSchedule or budgetGB key expect 0 for both, which pins the values used when these keys
  // are absent.
  const Case cases[] = {
      {"full",
       fmt::format("{{'targetType': 's3', 'uuid': '{}', 'endpointDescription': 'https://AK@h.example/b/f', "
                   "'targetSchedule': {{'dataVersion': 1, 'type': 2, 'numberOfHours': 1}}, 'budgetGB': 7}}",
                   kUUID),
       "/b/f", 7, 2},
      {"double slash mended",
       fmt::format("{{'targetType': 's3', 'uuid': '{}', 'endpointDescription': 'https://AK@h.example//bucket/folder'}}",
                   kUUID),
       "/bucket/folder", 0, 0},
      {"two slashes alone kept",
       fmt::format("{{'targetType': 's3', 'uuid': '{}', 'endpointDescription': 'https://AK@h.example//'}}", kUUID),
       "/", 0, 0},
      {"mend keeps the rest of the text",
       fmt::format("{{'targetType': 's3', 'uuid': '{}', 'endpointDescription': 'https://AK@h.example:81//b/c?x=1'}}",
                   kUUID),
       "/b/c", 0, 0},
  };
  // One script writes all the files, each named after its row's index, so a single interpreter
  // start serves the whole table. The loop further down finds each file by the same index.
  std::string script = "import plistlib\n";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    script += fmt::format("plistlib.dump({}, open({}, 'wb'))\n", cases[i].body,
                          test::pythonQuoted((dir / std::to_string(i)).string()));
  // Empty output means that every dump succeeded; otherwise the traceback is shown here and the
  // reads below do not run.
  ASSERT_EQ(python(dir, script), "");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto path = (dir / std::to_string(i)).string();
    auto target = TargetFactory::targetWithPlistPath(path);
    ASSERT_TRUE(target.has_value()) << c.name << ": " << target.error().localizedDescription();
    EXPECT_EQ(target->endpoint().path(), c.expectedPath) << c.name;
    EXPECT_EQ(target->budgetGB(), c.budgetGB) << c.name;
    EXPECT_EQ(target->targetSchedule().type(), c.scheduleType) << c.name;
    // No row has a budgetEnabled key, not even the one with budgetGB 7, so a budget size alone
    // does not switch the budget on.
    EXPECT_FALSE(target->budgetEnabled()) << c.name;
    // Index 3 is the last row, "mend keeps the rest of the text". Only the extra slash goes: user,
    // port 81 and query stay. The number must move with that row if rows are inserted before it.
    if (i == 3) {
      EXPECT_EQ(target->endpoint().absoluteString(), "https://AK@h.example:81/b/c?x=1");
    }
  }
}

TEST(TargetTest, RefusedRecords) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // Each row breaks one rule and expects the message to quote the offending value. A missing type
  // is quoted as "(null)", a missing UUID as an empty string. The first row is refused although
  // its endpoint is a valid SFTP URL, because the type key is checked against its own accepted
  // names.
  const Case cases[] = {
      {"sftp type", fmt::format("{{'targetType': 'sftp', 'uuid': '{}', 'endpointDescription': 'sftp://h/'}}", kUUID),
       "unknown target type 'sftp'"},
      {"no type", fmt::format("{{'uuid': '{}', 'endpointDescription': 'https://h/b'}}", kUUID),
       "unknown target type '(null)'"},
      {"no endpoint", fmt::format("{{'targetType': 's3', 'uuid': '{}'}}", kUUID), "target has no endpoint"},
      {"bad endpoint", fmt::format("{{'targetType': 's3', 'uuid': '{}', 'endpointDescription': 'not a url'}}", kUUID),
       "invalid target endpoint 'not a url'"},
      {"path in uuid", "{'targetType': 's3', 'uuid': '../../etc/passwd', 'endpointDescription': 'https://h/b'}",
       "invalid target UUID '../../etc/passwd'"},
      {"no uuid", "{'targetType': 's3', 'endpointDescription': 'https://h/b'}", "invalid target UUID ''"},
  };
  std::string script = "import plistlib\n";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    script += fmt::format("plistlib.dump({}, open({}, 'wb'))\n", cases[i].body,
                          test::pythonQuoted((dir / std::to_string(i)).string()));
  ASSERT_EQ(python(dir, script), "");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto path = (dir / std::to_string(i)).string();
    auto target = TargetFactory::targetWithPlistPath(path);
    ASSERT_FALSE(target.has_value()) << c.name;
    // All refusals share one domain and code, so the message is what tells them apart.
    EXPECT_TRUE(target.error().isErrorWithDomain("TargetFactoryErrorDomain", -1)) << c.name;
    EXPECT_EQ(target.error().localizedDescription(), c.message) << c.name;
  }
  std::ofstream(dir / "junk") << "not a property list";
  auto junk = TargetFactory::targetWithPlistPath((dir / "junk").string());
  ASSERT_FALSE(junk.has_value());
  // Only the prefix with the file's path is compared; the text after it comes from the parser.
  EXPECT_TRUE(junk.error().localizedDescription().starts_with("error parsing " + (dir / "junk").string() + ": "));
}

// Serializes a target into memory. The flush must come before the return, since bytes may still
// sit in the stream's buffer. The checks are EXPECT forms because gtest's ASSERT forms need a
// function returning void.
Bytes binaryForm(const Target& target) {
  Bytes bytes;
  BufferedOutputStream os(bytes);
  VOG_EXPECT_OK(target.writeTo(os));
  VOG_EXPECT_OK(os.flush());
  return bytes;
}

// Counterpart of binaryForm: parses one target from the start of the bytes and hands back the
// reader's error unchanged, so callers can check its code.
Result<Target> readBinary(const Bytes& bytes) {
  DataInputStream data(bytes, "target bytes");
  BufferedInputStream is(data);
  return Target::createWithBufferedInputStream(is);
}

TEST(TargetTest, BinaryFormMatchesTheFieldList) {
  ScratchDir dir;
  Target target = makeTarget("https://AK@h.example:9000/bucket");
  target.setBudgetEnabled(true);
  target.setBudgetDollars(3.25);
  // 0xFFFFFFF0 is 4294967280, above the largest signed 32-bit value, so reading or writing the
  // field as signed would give a negative number.
  target.setBudgetGB(0xFFFFFFF0u);
  Bytes bytes = binaryForm(target);
  std::ofstream(dir / "t.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  // An independent decoder for the format. Numbers are big-endian, and a string is a byte of 1, an
  // 8-byte length and then its bytes. The final assert makes sure that no bytes are left over, so
  // an added field fails here even if the earlier ones still match.
  std::string out = python(dir, fmt::format(R"(
import struct
b = open({}, 'rb').read()
pos = 0
def take(fmt):
    global pos
    v = struct.unpack_from(fmt, b, pos); pos += struct.calcsize(fmt); return v[0]
def string():
    global pos
    assert take('>B') == 1
    n = take('>Q'); s = b[pos:pos+n].decode(); pos += n; return s
out = [string(), string()] + [take('>I') for _ in range(6)] + [take('>B')] + [take('>I') for _ in range(2)]
out += [take('>B'), string(), take('>B'), take('>I')]
assert pos == len(b), (pos, len(b))
print(out)
)",
                                            test::pythonQuoted((dir / "t.bin").string())));
  // After UUID and endpoint come the schedule's six integers (version 1, then 3, 4, 15, 2, 24),
  // the pause flag and hours 9 and 17. The budget flag, dollars, RRS flag and gigabytes follow.
  // The dollars travel as text with six decimals, so 3.25 is "3.250000".
  EXPECT_EQ(out, fmt::format("['{}', 'https://AK@h.example:9000/bucket', 1, 3, 4, 15, 2, 24, 1, 9, 17, 1, "
                             "'3.250000', 0, 4294967280]\n",
                             kUUID));

  auto back = readBinary(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().localizedDescription();
  EXPECT_TRUE(*back == target);
  // The type is not among the bytes, so the reader has to derive it again from the endpoint.
  EXPECT_EQ(back->targetType(), kTargetS3Compatible);

  // A schedule version of 7 reads like 1.
  Bytes seven = bytes;
  // Offset of the schedule version: 1 + 8 + 36 for the UUID string and 1 + 8 + 32 for the
  // endpoint, which makes 86. The version is a big-endian 32-bit number, so its low byte, the one
  // changed below, is at 89.
  std::size_t versionAt = 1 + 8 + std::string(kUUID).size() + 1 + 8 + std::string("https://AK@h.example:9000/bucket").size();
  ASSERT_EQ(seven[versionAt + 3], 1);
  seven[versionAt + 3] = 7;
  auto fromSeven = readBinary(seven);
  VOG_ASSERT_OK(fromSeven);
  EXPECT_TRUE(*fromSeven == target);

  // Every truncation fails; nothing partial comes back.
  for (std::size_t len : {std::size_t{0}, std::size_t{5}, versionAt, bytes.size() - 1}) {
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    auto partial = readBinary(cut);
    ASSERT_FALSE(partial.has_value()) << len;
    EXPECT_EQ(partial.error().code(), -4) << len;
  }
  // The binary reader does not mend "//".
  auto doubled = readBinary(binaryForm(makeTarget("https://AK@h.example//b/c")));
  VOG_ASSERT_OK(doubled);
  EXPECT_EQ(doubled->endpoint().path(), "//b/c");
}

TEST(TargetTest, EqualityComparesEveryStoredField) {
  Target a = makeTarget("https://AK@h.example/b");
  Target b = makeTarget("https://AK@h.example/b");
  EXPECT_TRUE(a == b);
  b.setBudgetGB(5);
  EXPECT_FALSE(a == b);
  // The two records differ in budget size yet hash alike. That is allowed: equal records must have
  // equal hashes, but unequal ones may share one.
  EXPECT_EQ(a.hash(), b.hash());
  Target c = makeTarget("https://AK@h.example/b");
  c.setTargetSchedule(TargetSchedule(1, 0, 0, 3, 24, false, 0, 0));
  EXPECT_FALSE(a == c);
  // This UUID differs from the default in its last digit only, 0 instead of F.
  EXPECT_FALSE(a == makeTarget("https://AK@h.example/b", "0B8E2E4C-6F4A-4C1E-9D2A-3F5B7C9D1E20"));
}

TEST(UUIDShapeTest, OnlyHexGroupsOfTheRightLengths) {
  EXPECT_TRUE(UUIDShape::isUUID(kUUID));
  EXPECT_TRUE(UUIDShape::isUUID("0b8e2e4c-6f4a-4c1e-9d2a-3f5b7c9d1e2f"));
  // Several of these have the full 36 characters, so length alone cannot reject them: a space for
  // a dash, a space for a digit, and "/.." four times filling the last group of 12. The final one
  // even has four dashes, but one is at the end, so the dash positions must be checked too.
  for (std::string_view bad : {"", "glacier", "objects", "0B8E2E4C-6F4A-4C1E-9D2A-3F5B7C9D1E2", "0B8E2E4C-6F4A-4C1E-9D2A-3F5B7C9D1E2FA",
                               "0B8E2E4C-6F4A-4C1E-9D2A 3F5B7C9D1E2F", "0B8E2E4C-6F4A-4C1E-9D2A-3F5B7C9D1E2 ",
                               "0B8E2E4C-6F4A-4C1E-9D2A-/../../../..", "0B8E2E4C6F4A-4C1E-9D2A-3F5B7C9D1E2F-"})
    EXPECT_FALSE(UUIDShape::isUUID(bad)) << bad;
}

// Puts an in-memory keychain in place of the real one for the lifetime of the object. Each
// keychain the factory makes is constructed from store, and the tests read entries and inject
// failures through store itself. The maker holds this object's address, so the object must stay
// where it is until it is destroyed.
class KeychainScope {
 public:
  KeychainScope() {
    KeychainFactory::setKeychainMakerForTesting([this] { return std::make_unique<InMemoryKeychain>(store); });
  }
  // The destructor body runs before the members are destroyed, so the maker is gone before the
  // store it refers to.
  ~KeychainScope() { KeychainFactory::setKeychainMakerForTesting(nullptr); }
  InMemoryKeychain store;
};

TEST(TargetTest, SecretsInTheKeychain) {
  KeychainScope keychain;
  Target target = makeTarget("https://AK@h.example:9000/bucket");
  auto missing = target.secret();
  ASSERT_FALSE(missing.has_value());
  // A missing secret is reported in the target's own domain, with the UUID and endpoint in the
  // text. A missing passphrase, checked next, keeps the keychain's error.
  EXPECT_TRUE(missing.error().isErrorWithDomain("TargetErrorDomain", -25));
  EXPECT_EQ(missing.error().localizedDescription(),
            fmt::format("Secret key not found in keychain for target {} (https://AK@h.example:9000/bucket)", kUUID));
  auto noPassphrase = target.passphrase();
  ASSERT_FALSE(noPassphrase.has_value());
  EXPECT_TRUE(noPassphrase.error().isErrorWithDomain("KeychainErrorDomain", -2));

  // The literal is split because a hex escape takes in every hex digit that follows: in "\xA9cret"
  // the "c" would become part of the escape.
  VOG_ASSERT_OK(
      target.setSecret("s\xC3\xA9"
                       "cret",
                       {"/usr/bin/VogAgent"}));
  VOG_ASSERT_OK(target.setPassphrase("words", {}));
  EXPECT_EQ(target.secret().value_or(""), "s\xC3\xA9" "cret");
  EXPECT_EQ(target.passphrase().value_or(""), "words");
  // The entry is filed under the label "Vog Target" with the UUID as account. It still lists
  // VogAgent after the passphrase was stored with an empty list, so the two do not overwrite each
  // other.
  auto entry = keychain.store.entryForTesting("Vog Target", kUUID);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->trustedAppPaths, std::vector<std::string>{"/usr/bin/VogAgent"});

  VOG_ASSERT_OK(target.deleteSecret());
  EXPECT_EQ(target.secret().error().code(), -25);

  // Other keychain failures pass unchanged.
  keychain.store.failEveryOperationWith(Error("KeychainErrorDomain", -25308, "locked"));
  EXPECT_TRUE(target.secret().error().isErrorWithDomain("KeychainErrorDomain", -25308));
}

TEST(TargetTest, SecretFromTheSecretService) {
  if (std::getenv("VOG_SECRET_SERVICE") == nullptr)
    VOG_SKIP_FOR_MISSING_PEER("needs the Secret Service: run under scripts/run-with-peers");
  // The process id, padded to 12 hex digits, fills the last group. The UUID stays well formed, and
  // test processes running at the same time use different entries of the shared service.
  std::string uuid = "1A2B3C4D-0000-4000-8000-" + fmt::format("{:012X}", static_cast<unsigned>(getpid()));
  Target target = makeTarget("https://AK@h.example/bucket", uuid);
  EXPECT_EQ(target.secret().error().code(), -25);
  int status = 0;
  // The secret is stored by another program, which checks that the label and account attributes
  // match what the target looks up. printf %s adds no newline, which would otherwise become part
  // of the secret. The status is that of secret-tool, the last command of the pipeline.
  runCommand(fmt::format("printf %s 'wJalr/K7MDENG' | secret-tool store --label='Vog Target' label 'Vog Target' account {}",
                         uuid),
             &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(target.secret().value_or("(failed)"), "wJalr/K7MDENG");
  VOG_ASSERT_OK(target.deleteSecret());
  // The lookup prints nothing once the entry is gone, so the deletion is confirmed from outside
  // the program.
  EXPECT_EQ(runCommand(fmt::format("secret-tool lookup label 'Vog Target' account {}", uuid)), "");
}

TEST(TargetFactoriesTest, ConnectionsAndS3Services) {
  // The keychain starts empty, so the connections below are created without any stored secret.
  KeychainScope keychain;
  // S3 family: an S3 connection; nothing remote happens.
  for (std::string_view endpoint : {"https://AK@minio.example.net:9000/b", "https://AK@s.greenqloud.com/b"}) {
    auto connection = makeTarget(endpoint).newConnection();
    VOG_ASSERT_OK(connection) << endpoint;
    EXPECT_NE(dynamic_cast<S3TargetConnection*>(connection->get()), nullptr) << endpoint;
  }
  // Every other provider: its own connection class; nothing remote happens.
  struct ProviderCase {
    std::string_view endpoint;
    bool (*isExpectedClass)(TargetConnection*);
  };
  const ProviderCase providers[] = {
      {"dropbox://me@api.dropboxapi.com/Vog",
       [](TargetConnection* c) { return dynamic_cast<DropboxTargetConnection*>(c) != nullptr; }},
      {"onedrive://me@api.onedrive.com/Vog",
       [](TargetConnection* c) { return dynamic_cast<OneDriveTargetConnection*>(c) != nullptr; }},
      {"amazondrive://me@drive.amazonaws.com/Vog",
       [](TargetConnection* c) { return dynamic_cast<AmazonDriveTargetConnection*>(c) != nullptr; }},
      {"googledrive://me@www.googleapis.com/Vog",
       [](TargetConnection* c) { return dynamic_cast<GoogleDriveTargetConnection*>(c) != nullptr; }},
      {"googlecloudstorage://me@www.googleapis.com/bucket",
       [](TargetConnection* c) { return dynamic_cast<GCSTargetConnection*>(c) != nullptr; }},
      // The interoperability host is Cloud Storage too, though s3() serves it.
      {"https://GOOG@storage.googleapis.com/b",
       [](TargetConnection* c) { return dynamic_cast<GCSTargetConnection*>(c) != nullptr; }},
  };
  for (const ProviderCase& provider : providers) {
    auto connection = makeTarget(provider.endpoint).newConnection();
    VOG_ASSERT_OK(connection) << provider.endpoint;
    EXPECT_TRUE(provider.isExpectedClass(connection->get())) << provider.endpoint;
  }
  // SFTP: its own connection class, whose temporary folder lies beside the
  // computer folders ("/temp" for the root); nothing remote happens.
  for (auto [endpoint, temp] : {std::pair{"sftp://me@nas.example:2222/backups", "/backups/temp"},
                                std::pair{"sftp://me@nas.example/", "/temp"}}) {
    auto connection = makeTarget(endpoint).newConnection();
    VOG_ASSERT_OK(connection) << endpoint;
    auto* sftp = dynamic_cast<SFTPTargetConnection*>(connection->get());
    ASSERT_NE(sftp, nullptr) << endpoint;
    EXPECT_EQ(sftp->sftpRemoteFS().tempDir(), temp);
    // There is still no server object after construction, which shows that creating the connection
    // does not open a session.
    EXPECT_EQ(sftp->sftpRemoteFS().sftpServer(), nullptr);
  }
  auto dropbox = makeTarget("dropbox://me@api.dropboxapi.com/Vog");
  auto noS3 = dropbox.s3();
  ASSERT_FALSE(noS3.has_value());
  // The user part of an endpoint (an access key id for S3) never reaches error texts.
  EXPECT_EQ(noS3.error().localizedDescription(),
            "cannot create S3Service for endpoint dropbox://<redacted>@api.dropboxapi.com/Vog");

  // Google Cloud Storage on its S3-compatible host has an S3 service too.
  auto gcs = makeTarget("https://GOOG@storage.googleapis.com/b");
  // Unlike newConnection, s3() needs the secret key: it fails with the target's missing-secret
  // code until one is stored.
  EXPECT_EQ(gcs.s3().error().code(), -25);
  VOG_ASSERT_OK(gcs.setSecret("x", {}));
  auto gcsS3 = gcs.s3();
  VOG_ASSERT_OK(gcsS3);
  // The service endpoint is only scheme and host here; the user "GOOG" and the bucket path are
  // left out.
  EXPECT_EQ((*gcsS3)->endpoint(), "https://storage.googleapis.com");

  auto withPort = makeTarget("https://AK@minio.example.net:9000/b");
  EXPECT_EQ(withPort.s3ServiceURL(), "https://minio.example.net:9000");
  EXPECT_EQ(makeTarget("http://AK@minio.example.net/b").s3ServiceURL(), "http://minio.example.net");
  // An explicit port 0 counts as no port, in line with port() returning 0 when none is given.
  EXPECT_EQ(makeTarget("http://AK@minio.example.net:0/b").s3ServiceURL(), "http://minio.example.net");

  // A registered maker replaces the built-in class until it is removed.
  auto amazonDrive = makeTarget("amazondrive://me@drive.amazonaws.com/Vog");
  // The maker is registered per type through a static function and not on this target, so it
  // applies to other Amazon Drive targets as well until it is removed. Passing nullptr further
  // down brings the built-in class back for whatever runs later in the process.
  Target::setConnectionMaker(kTargetAmazonDrive, [](const Target& t) -> Result<std::unique_ptr<TargetConnection>> {
    return std::unique_ptr<TargetConnection>(std::make_unique<S3TargetConnection>(t));
  });
  auto replaced = amazonDrive.newConnection();
  VOG_ASSERT_OK(replaced);
  EXPECT_NE(dynamic_cast<S3TargetConnection*>(replaced->get()), nullptr);
  Target::setConnectionMaker(kTargetAmazonDrive, nullptr);
  auto builtIn = amazonDrive.newConnection();
  VOG_ASSERT_OK(builtIn);
  EXPECT_NE(dynamic_cast<AmazonDriveTargetConnection*>(builtIn->get()), nullptr);
}

}  // namespace
}  // namespace vog
