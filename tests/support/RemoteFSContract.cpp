/*
 * Runs one set of tests against whichever RemoteFS the backend parameter makes. SetUp takes a
 * fresh subject, the tests reach it through fs() and at(), and TearDown removes the whole root, so
 * tests share no files. Two small helpers play the caller's side: CountingTransfer adds up
 * progress and can refuse it, and StoppingReceiver breaks off a listing. Differences between
 * providers are read from the backend's flags, not from its name.
 */
#include "support/RemoteFSContract.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"

namespace vog::test {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Providers may list in different orders, so listings are sorted before they are compared. The
// argument is a copy, and the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

// Counts the bytes reported and can refuse once a given number was seen.
class CountingTransfer final : public DataTransferDelegate {
 public:
  // With the default limit a transfer is in practice never refused.
  explicit CountingTransfer(std::uint64_t refuseAfter = UINT64_MAX) : refuseAfter_(refuseAfter) {}
  bool dataTransferDidUploadBytes(std::uint64_t count, std::optional<HTTPThrottle>&,
                                  std::optional<Error>& error) override {
    // The count is added before the check, so the total includes the piece that was refused.
    uploaded += count;
    return check(uploaded, error);
  }
  bool dataTransferDidDownloadBytes(std::uint64_t count, std::optional<HTTPThrottle>&,
                                    std::optional<Error>& error) override {
    downloaded += count;
    return check(downloaded, error);
  }
  void dataTransferDidFail() override {}

  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;

 private:
  bool check(std::uint64_t total, std::optional<Error>& error) const {
    // The limit itself is already refused: with refuseAfter 1 the first report of one byte or more
    // stops the transfer, while a report of 0 bytes passes.
    if (total < refuseAfter_) return true;
    error = Error("ContractStop", ErrorCode::AbortRequested, "abort requested");
    return false;
  }
  std::uint64_t refuseAfter_;
};

// Keeps records until a given path arrives, then refuses it.
class StoppingReceiver final : public ObjectReceiver {
 public:
  Result<void> receiveObjectMetadata(const ObjectMetadata&) override {
    ++received;
    // The second record is refused, so received stays at 2 if the listing really stops, and grows
    // further if it does not.
    if (received == 2) return fail("ContractStop", -99, "receiver had enough");
    return {};
  }
  int received = 0;
};

}  // namespace

std::string remoteFSContractName(const ::testing::TestParamInfo<RemoteFSContractBackend>& info) {
  // GoogleTest puts this into the test's name and accepts only letters, digits and underscores,
  // without duplicates in one instantiation. Backend names must keep to that.
  return info.param.name;
}

void RemoteFSContract::SetUp() {
  subject_ = GetParam().make();
  // Comes before the checks below, since a backend whose peer is missing need not supply a
  // RemoteFS or a root.
  if (!subject_.skipReason.empty()) VOG_SKIP_FOR_MISSING_PEER(subject_.skipReason);
  ASSERT_TRUE(subject_.fs) << "backend made no RemoteFS";
  ASSERT_TRUE(subject_.root.starts_with('/')) << subject_.root;
}

void RemoteFSContract::TearDown() {
  // GoogleTest calls TearDown even after SetUp skipped or failed, so there may be no RemoteFS
  // here. A failed clean-up is ignored and does not change the test's outcome.
  if (subject_.fs) (void)subject_.fs->removeItemAtPath(subject_.root, nullptr);
  subject_ = {};
}

void RemoteFSContract::put(const std::string& relative, std::string_view contents) {
  auto written = fs().writeData(bytes(contents), at(relative), nullptr, nullptr);
  // A failed assertion leaves only this helper. The test is marked as failed, but the caller
  // carries on with its next line.
  ASSERT_TRUE(written.has_value()) << relative << ": " << written.error().localizedDescription();
}

TEST_P(RemoteFSContract, WholeFilesRoundTripAndReplace) {
  // Binary data with zero bytes, longer than one transfer piece of any provider.
  Bytes big(300'000);
  // Gives neighbouring bytes different values: i = 1 gives 7919 >> 3 = 989, stored as 221, and i =
  // 2 gives 1979, stored as 187. The pattern starts again every 2,048 bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  struct Row {
    std::string name;
    Bytes data;
  };
  const std::vector<Row> rows = {{"empty", {}}, {"tiny", bytes("x")}, {"nul", Bytes{0, 0, 1, 0}}, {"big", big}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Parent folders that do not exist yet are made by the write.
    const std::string path = at("deep/er/" + row.name);
    auto written = fs().writeData(row.data, path, nullptr, nullptr);
    ASSERT_TRUE(written.has_value()) << written.error().localizedDescription();
    auto read = fs().contentsOfFileAtPath(path, nullptr, nullptr);
    ASSERT_TRUE(read.has_value()) << read.error().localizedDescription();
    EXPECT_TRUE(*read == row.data);
    // No row is 99 bytes long, so a size the call never filled in is noticed. isDirectory below
    // starts as true for the same reason.
    std::uint64_t size = 99;
    auto found = fs().fileExistsAtPath(path, &size, nullptr);
    VOG_ASSERT_OK(found);
    EXPECT_TRUE(*found);
    EXPECT_EQ(size, row.data.size());
    bool isDirectory = true;
    auto existsAsFile = fs().fileExistsAtPathIsDirectory(path, &isDirectory, nullptr);
    VOG_ASSERT_OK(existsAsFile);
    EXPECT_TRUE(*existsAsFile);
    EXPECT_FALSE(isDirectory);
  }

  // A write replaces the whole file, shorter or longer.
  put("deep/er/big", "short now");
  // A failed read turns into empty contents, which then fail the comparison instead of ending the
  // test.
  EXPECT_EQ(text(fs().contentsOfFileAtPath(at("deep/er/big"), nullptr, nullptr).value_or(Bytes())), "short now");
  put("deep/er/tiny", "longer than before");
  EXPECT_EQ(text(fs().contentsOfFileAtPath(at("deep/er/tiny"), nullptr, nullptr).value_or(Bytes())),
            "longer than before");

  // Missing files: no error for the existence checks, -2 for a read.
  for (const std::string& missing : {at("deep/er/none"), at("no/such/folder/file")}) {
    SCOPED_TRACE(missing);
    auto found = fs().fileExistsAtPath(missing, nullptr, nullptr);
    ASSERT_TRUE(found.has_value()) << found.error().localizedDescription();
    EXPECT_FALSE(*found);
    auto foundIsDir = fs().fileExistsAtPathIsDirectory(missing, nullptr, nullptr);
    VOG_ASSERT_OK(foundIsDir);
    EXPECT_FALSE(*foundIsDir);
    auto read = fs().contentsOfFileAtPath(missing, nullptr, nullptr);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), ErrorCode::NotFound) << read.error().localizedDescription();
  }
}

// The create-only write stores a new file (its folders made as needed) and
// never replaces one: whatever is there stays, the answer is -35; a write
// that replaces still does.
TEST_P(RemoteFSContract, CreateOnlyWritesNeverReplace) {
  const std::string path = at("computer/salt");
  auto created = fs().createData(bytes("12345678"), path, nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().localizedDescription();
  EXPECT_EQ(text(fs().contentsOfFileAtPath(path, nullptr, nullptr).value()), "12345678");

  // The second value has the same length as the first, so only the contents can show whether it
  // was replaced.
  auto again = fs().createData(bytes("87654321"), path, nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ErrorCode::AlreadyExists) << again.error().localizedDescription();
  EXPECT_EQ(text(fs().contentsOfFileAtPath(path, nullptr, nullptr).value()), "12345678");

  // The refusal must also hold for a file that came from a replacing write and not from
  // createData.
  put("computer/other", "first");
  auto beside = fs().createData(bytes("second"), at("computer/other"), nullptr);
  ASSERT_FALSE(beside.has_value());
  EXPECT_EQ(beside.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(text(fs().contentsOfFileAtPath(at("computer/other"), nullptr, nullptr).value()), "first");
  put("computer/salt", "replaced");
  EXPECT_EQ(text(fs().contentsOfFileAtPath(path, nullptr, nullptr).value()), "replaced");
}

TEST_P(RemoteFSContract, FoldersListingsAndSizes) {
  // The lengths 1, 2, 3 and 4 differ, so a wrong sum below hints at which file was missed or
  // counted twice.
  put("a/x", "1");
  put("a/y", "22");
  put("a/sub/z", "333");
  put("a/sub/deeper/w", "4444");
  put("a-sibling/v", "this must never be counted with a");

  // Only the names directly inside the folder are listed, and "sub" appears once although two
  // files lie below it.
  EXPECT_EQ(sorted(fs().contentsOfDirectoryAtPath(at("a"), nullptr).value_or(std::vector<std::string>{})),
            (std::vector<std::string>{"sub", "x", "y"}));
  EXPECT_EQ(sorted(fs().contentsOfDirectoryAtPath(at("a/sub/"), nullptr).value_or(std::vector<std::string>{})),
            (std::vector<std::string>{"deeper", "z"}));
  // A folder that does not exist lists as empty, without an error, because an object store cannot
  // tell the two apart.
  auto none = fs().contentsOfDirectoryAtPath(at("nothing"), nullptr);
  ASSERT_TRUE(none.has_value()) << none.error().localizedDescription();
  EXPECT_TRUE(none->empty());

  struct SizeRow {
    std::string path;
    std::uint64_t size;
  };
  // Sizes cover the whole tree: "a" is 1 + 2 + 3 + 4 = 10 and "a/sub" is 3 + 4 = 7. A plain prefix
  // match on "a" would add the 33 bytes of "a-sibling/v" and give 43. A trailing slash changes
  // nothing, and a missing path has size 0.
  for (const SizeRow& row : std::vector<SizeRow>{{at("a"), 10}, {at("a/"), 10}, {at("a/sub"), 7},
                                                 {at("a/y"), 2}, {at("nothing"), 0}}) {
    auto size = fs().sizeOfItemAtPath(row.path, nullptr);
    ASSERT_TRUE(size.has_value()) << row.path << ": " << size.error().localizedDescription();
    EXPECT_EQ(*size, row.size) << row.path;
  }

  // Object records and paths: everything below, at any depth, full paths.
  const std::vector<std::string> below = {at("a/sub/deeper/w"), at("a/sub/z"), at("a/x"), at("a/y")};
  auto objects = fs().objectsAtPath(at("a/"), nullptr);
  ASSERT_TRUE(objects.has_value()) << objects.error().localizedDescription();
  std::vector<std::string> objectPaths;
  for (const ObjectMetadata& m : *objects) {
    objectPaths.push_back(m.path());
    if (m.path() == at("a/sub/deeper/w")) {
      EXPECT_EQ(m.size(), 4);
    }
    EXPECT_GT(m.lastModified().millisSince1970(), 0) << m.path();
  }
  EXPECT_EQ(sorted(objectPaths), below);
  for (const ObjectMetadata& m : *objects) {
    // A missing digest is a failure only for a backend that promises them. One that is present is
    // checked against the stored bytes even where none was promised.
    if (!m.listedDigest()) {
      EXPECT_FALSE(GetParam().listsDigests) << m.path() << " is listed without a digest of its bytes";
      continue;
    }
    auto bytes = fs().contentsOfFileAtPath(m.path(), nullptr, nullptr);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().localizedDescription();
    VOG_EXPECT_OK(m.listedDigest()->check(*bytes, m.path()));
  }
  auto paths = fs().pathsOfObjectsAtPath(at("a/"), nullptr);
  ASSERT_TRUE(paths.has_value()) << paths.error().localizedDescription();
  EXPECT_EQ(sorted(*paths), below);
  auto nothing = fs().pathsOfObjectsAtPath(at("nothing/"), nullptr);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().localizedDescription();
  EXPECT_TRUE(nothing->empty());

  // A receiver's error stops the listing with that error.
  StoppingReceiver receiver;
  auto stopped = fs().listObjectsAtPath(at("a/"), receiver, nullptr);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), -99);
  // Four objects lie below "a/", so a count of 2 shows that nothing was delivered after the
  // refusal.
  EXPECT_EQ(receiver.received, 2);

  if (GetParam().realFolders) {
    // Neither "made" nor "made/one" exists yet, so the call has to create the parents too.
    VOG_ASSERT_OK(fs().createDirectoryAtPath(at("made/one/two"), true, nullptr));
    bool isDirectory = false;
    auto made = fs().fileExistsAtPathIsDirectory(at("made/one/two"), &isDirectory, nullptr);
    VOG_ASSERT_OK(made);
    EXPECT_TRUE(*made);
    EXPECT_TRUE(isDirectory);
    EXPECT_EQ(fs().contentsOfDirectoryAtPath(at("made"), nullptr).value_or(std::vector<std::string>{}),
              std::vector<std::string>{"one"});
  }
}

TEST_P(RemoteFSContract, RemovalTakesTheWholeTreeAndNothingBeside) {
  put("t/f", "f");
  put("t/d/g", "g");
  put("t/d/e/h", "h");
  // Begins with the same text as "t" but lies outside that folder, so a removal that matched by
  // bare prefix would take it along.
  put("t-kept", "sibling that shares the text");
  put("single", "s");

  VOG_ASSERT_OK(fs().removeItemAtPath(at("single"), nullptr));
  // Each fallback value in these checks is the wrong answer, so a call that fails cannot pass for
  // a successful removal.
  EXPECT_FALSE(fs().fileExistsAtPath(at("single"), nullptr, nullptr).value_or(true));
  VOG_ASSERT_OK(fs().removeItemAtPath(at("t"), nullptr));
  EXPECT_EQ(fs().pathsOfObjectsAtPath(at("t/"), nullptr).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  EXPECT_EQ(fs().sizeOfItemAtPath(at("t"), nullptr).value_or(99), 0u);
  EXPECT_FALSE(fs().fileExistsAtPathIsDirectory(at("t"), nullptr, nullptr).value_or(true));
  EXPECT_TRUE(fs().fileExistsAtPath(at("t-kept"), nullptr, nullptr).value_or(false));
  // What is already gone counts as removed.
  VOG_EXPECT_OK(fs().removeItemAtPath(at("t"), nullptr));
  // The same holds for a path that never existed, parents included.
  VOG_EXPECT_OK(fs().removeItemAtPath(at("never/was"), nullptr));
}

TEST_P(RemoteFSContract, ProgressReachesTheTransferDelegateWhichMayStop) {
  const Bytes data(100'000, 0x5a);
  CountingTransfer counting;
  VOG_ASSERT_OK(fs().writeData(data, at("p/file"), &counting, nullptr));
  // Only a lower bound is required, since a provider may report more than the file's own bytes.
  EXPECT_GE(counting.uploaded, data.size());
  auto read = fs().contentsOfFileAtPath(at("p/file"), &counting, nullptr);
  VOG_ASSERT_OK(read);
  EXPECT_GE(counting.downloaded, data.size());

  // A refusal ends the write with the delegate's error; a reader then finds
  // the old or the new contents whole (an object store may have taken the
  // whole body before the refusal), never a part.
  const Bytes replacement(100'000, 0x33);
  // A limit of 1 refuses at the first bytes reported, while most of the 100,000 may still be
  // unsent.
  CountingTransfer refusing(1);
  auto refused = fs().writeData(replacement, at("p/file"), &refusing, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::AbortRequested) << refused.error().localizedDescription();
  auto after = fs().contentsOfFileAtPath(at("p/file"), nullptr, nullptr);
  VOG_ASSERT_OK(after);
  // Both versions are 100,000 bytes long, so a mixture of them could not be told by its size; the
  // contents are compared whole.
  EXPECT_TRUE(*after == data || *after == replacement) << after->size() << " bytes";

  // Whichever version survived is long enough to reach the limit, so the read has to be refused.
  CountingTransfer refusingRead(1);
  auto refusedRead = fs().contentsOfFileAtPath(at("p/file"), &refusingRead, nullptr);
  ASSERT_FALSE(refusedRead.has_value());
  EXPECT_EQ(refusedRead.error().code(), ErrorCode::AbortRequested);
}

TEST_P(RemoteFSContract, IdentitySpaceAndColdStorage) {
  VOG_EXPECT_OK(fs().updateFingerprintWithTargetConnectionDelegate(nullptr));
  auto space = fs().freeBytesAtPath(root(), nullptr);
  ASSERT_TRUE(space.has_value()) << space.error().localizedDescription();
  // The provider must report more than 1,000,000,000 free bytes, so a local backend needs that
  // much room on its disk.
  EXPECT_GT(*space, 1'000'000'000u);

  put("warm", "w");
  auto restored = fs().isObjectRestoredAtPath(at("warm"), nullptr);
  bool already = false;
  // Both calls are made for every backend, because a provider without cold storage must answer
  // each with an error and not with a quiet success.
  auto restore = fs().restoreObjectAtPath(at("warm"), 1, &already, nullptr);
  if (GetParam().coldStorage) {
    ASSERT_TRUE(restored.has_value()) << restored.error().localizedDescription();
    // An object written a moment ago in the ordinary way counts as restored, with no request
    // needed first.
    EXPECT_TRUE(*restored);
  } else {
    EXPECT_FALSE(restored.has_value());
    EXPECT_FALSE(restore.has_value());
  }
}

}  // namespace vog::test
