// The one check every destination's write goes through, against a scripted
// destination: what each answer and read-back says, how often the write is
// made and read, and which pauses it takes (through the retry engine's
// sleeper, so nothing waits).
#include <algorithm>
#include <deque>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/http/RetryEngine.h"
#include "groundwork/remote/WriteProof.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/StringExtra.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

using Answer = WriteProof::Answer;
using ReadBack = WriteProof::ReadBack;
using Proof = WriteProof::Proof;
constexpr std::string_view kDomain = "RemoteFSErrorDomain";

const Bytes kSent = bytesFromString("the bytes sent to the destination");

std::string sha1Hex(const Bytes& data) {
  return StringExtra::hexStringWithData(ContentDigest::digestOf(ContentDigest::Kind::SHA1, data).value_or(Bytes{}));
}
// A pack named by the SHA-1 of the bytes sent.
const std::string kPath = "/bucket/" + sha1Hex(kSent) + ".pack";
const Bytes kDamaged = bytesFromString("the bytes sent to the destinatioN");
const Bytes kOther = bytesFromString("the bytes sent to thE destination");
const Bytes kThird = bytesFromString("thE bytes sent to the destination");

ContentDigest md5DigestOf(const Bytes& data) {
  auto md5 = ContentDigest::digestOf(ContentDigest::Kind::MD5, data);
  return *ContentDigest::fromHex(ContentDigest::Kind::MD5, StringExtra::hexStringWithData(md5.value_or(Bytes{})),
                                 "md5Hash");
}

// An answer listing the service's MD5 of what arrived.
Answer listing(const Bytes& arrived) {
  Answer answer;
  answer.digest = md5DigestOf(arrived);
  return answer;
}
// An answer that proves nothing (an S3 ETag that may be no MD5), naming the version.
Answer provingNothing(std::string version = "v1") {
  Answer answer;
  answer.withoutDigest = "its answer carries no digest";
  answer.version = std::move(version);
  return answer;
}
ReadBack bytesRead(const Bytes& bytes, std::string version = "v1", bool vouched = false) {
  ReadBack back;
  back.bytes = bytes;
  back.version = std::move(version);
  back.vouched = vouched;
  return back;
}
ReadBack missing() {
  ReadBack back;
  back.state = ReadBack::State::Missing;
  return back;
}
ReadBack cold() {
  ReadBack back;
  back.state = ReadBack::State::Cold;
  return back;
}

// A destination that answers writes and reads from scripts (the last entry
// repeats), and records what was asked of it.
class ScriptedDestination {
 public:
  std::deque<Result<Answer>> answers;
  std::deque<Result<ReadBack>> reads;
  int writes = 0;
  int readBacks = 0;
  int commits = 0;

  WriteProof::Steps steps() {
    WriteProof::Steps steps;
    steps.write = [this](WriteProof::Sent&) -> Result<Answer> {
      ++writes;
      return next(answers);
    };
    steps.readBack = [this]() -> Result<ReadBack> {
      ++readBacks;
      return next(reads);
    };
    steps.commit = [this]() -> Result<void> {
      ++commits;
      return {};
    };
    return steps;
  }

 private:
  template <class T>
  static T next(std::deque<T>& script) {
    if (script.size() > 1) {
      T first = std::move(script.front());
      script.pop_front();
      return first;
    }
    return script.front();
  }
};

class AgreeingDelegate final : public TargetConnectionDelegate {
 public:
  bool targetConnectionShouldRetryOnTransientError(Error&) override {
    ++asked;
    return true;
  }
  int asked = 0;
};

class CountingTransfer final : public DataTransferDelegate {
 public:
  bool dataTransferDidUploadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    return true;
  }
  bool dataTransferDidDownloadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    return true;
  }
  void dataTransferDidFail() override { ++failed; }
  int failed = 0;
};

class WriteProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RetryEngine::setSleeperForTesting([this](double seconds) { pauses.push_back(seconds); });
  }
  void TearDown() override { RetryEngine::setSleeperForTesting(nullptr); }

  Result<WriteProof::Stored> write(ScriptedDestination& destination, bool createOnly = false) {
    if (createOnly) return WriteProof::create(kDomain, kPath, kSent, destination.steps(), &delegate);
    return WriteProof::write(kDomain, kPath, kSent, destination.steps(), &transfer, &delegate);
  }

  std::vector<double> pauses;
  AgreeingDelegate delegate;
  CountingTransfer transfer;
};

// A verdict: stored by that proof, or failed with that code.
struct Verdict {
  std::optional<Proof> proof;
  std::int64_t code = 0;
};

struct Row {
  const char* name;
  std::deque<Result<Answer>> answers;
  std::deque<Result<ReadBack>> reads;
  Verdict verdict;
  int writes;
  int readBacks;
  std::vector<double> pauses;
  std::string words = {};
};

void runRows(WriteProofTest& test, std::vector<double>& pauses, const std::vector<Row>& rows,
             const std::function<Result<WriteProof::Stored>(ScriptedDestination&)>& write) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pauses.clear();
    ScriptedDestination destination;
    destination.answers = row.answers;
    destination.reads = row.reads.empty() ? std::deque<Result<ReadBack>>{bytesRead(kSent)} : row.reads;
    auto written = write(destination);
    if (row.verdict.proof) {
      VOG_EXPECT_OK(written);
      if (written) {
        EXPECT_EQ(written->proof, *row.verdict.proof);
      }
      EXPECT_EQ(destination.commits, 1);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().code(), row.verdict.code) << written.error().description();
      EXPECT_EQ(destination.commits, 0);
      if (!row.words.empty()) {
        EXPECT_NE(written.error().description().find(row.words), std::string::npos) << written.error().description();
      }
    }
    EXPECT_EQ(destination.writes, row.writes);
    EXPECT_EQ(destination.readBacks, row.readBacks);
    EXPECT_EQ(pauses, row.pauses);
  }
  (void)test;
}

// The answer decides where it carries the service's digest of what arrived;
// where it carries none (or one that may be no digest), the object is read
// back. A damaged write is made again, at most four times, with growing
// pauses; one that stays damaged fails as DamagedWrite, and what it left is
// not read again (nothing is removed on what reads show).
TEST_F(WriteProofTest, TheAnswerOrTheBytesReadBackDecideAndADamagedWriteIsMadeAgain) {
  Answer kms = provingNothing();
  kms.checkedByService = true;
  Answer shortOne;
  shortOne.storedSize = kSent.size() - 1;
  shortOne.guardedOnTheWay = true;
  Answer wholeSize;
  wholeSize.storedSize = kSent.size();
  wholeSize.guardedOnTheWay = true;
  Answer etagOfDamage = listing(kDamaged);
  etagOfDamage.digestIsOfTheBytes = false;
  etagOfDamage.version = "v-damaged";
  const std::vector<Row> rows = {
      {"the listed digest is that of the bytes", {listing(kSent)}, {}, {Proof::AnswerDigest}, 1, 0, {}},
      {"damaged once", {listing(kDamaged), listing(kSent)}, {}, {Proof::AnswerDigest}, 2, 0, {0.5}},
      {"damaged every time",
       {listing(kDamaged)},
       {bytesRead(kDamaged)},
       {std::nullopt, ErrorCode::DamagedWrite},
       4,
       0,
       {0.5, 0.75, 1.125},
       "arrived damaged: the md5Hash "},
      {"the service checked the digest sent", {kms}, {}, {Proof::CheckedByService}, 1, 0, {}},
      {"a size that fits where the transport guards the bytes", {wholeSize}, {}, {Proof::Size}, 1, 0, {}},
      {"a size that does not fit", {shortOne, wholeSize}, {}, {Proof::Size}, 2, 0, {0.5}},
      {"a size that never fits",
       {shortOne},
       {},
       {std::nullopt, ErrorCode::DamagedWrite},
       4,
       0,
       {0.5, 0.75, 1.125},
       "arrived damaged: the destination holds 32 bytes of it, not the 33 bytes sent"},
      {"no digest: read back whole", {provingNothing()}, {bytesRead(kSent)}, {Proof::ReadBack}, 1, 1, {}},
      {"a digest that may be none, not of the bytes: read back whole",
       {etagOfDamage},
       {bytesRead(kSent, "v-damaged")},
       {Proof::ReadBack},
       1,
       1,
       {}},
      {"a digest that may be none, the service's own digest vouching for other bytes read back",
       {etagOfDamage, listing(kSent)},
       {bytesRead(kDamaged, "v-damaged", true)},
       {Proof::AnswerDigest},
       2,
       1,
       {0.5}},
      {"the read-back fails: not known to be stored whole, not damage",
       {provingNothing()},
       {fail(Error("S3ServiceErrorDomain", 503, "Slow Down"))},
       {std::nullopt, ErrorCode::General},
       1,
       1,
       {},
       "is not known to be stored whole: its answer carries no digest, and reading it back failed: Slow Down"},
  };
  runRows(*this, pauses, rows, [&](ScriptedDestination& d) { return write(d); });
  EXPECT_EQ(transfer.failed, 1 + 4 + 1 + 4 + 1);
}

// Latency is not damage: a read-back that finds nothing, or another version
// than the write made, is waited for (2, 4, 8, 16, 30 s) before it counts;
// other bytes are read again, and only reads that agree make a damaged
// write (reads that disagree were damaged on the way, and stay not known
// after four); an object that cannot be read at once is guarded by the
// digest sent.
TEST_F(WriteProofTest, LatencyAndDamageOnTheWayAreNotTakenForADamagedWrite) {
  const Result<ReadBack> damagedOnTheWay =
      fail(Error(ContentDigest::errorDomain(), ErrorCode::DigestMismatch, "the read arrived damaged"));
  // A digest that may be none, of other bytes: where something showed this
  // destination's digests not to be of the bytes, and where nothing did.
  Answer etagOfDamage = listing(kDamaged);
  etagOfDamage.digestIsOfTheBytes = false;
  Answer etagOfDamageBelieved = etagOfDamage;
  etagOfDamageBelieved.digestBelievedOfTheBytes = true;
  const std::vector<Row> rows = {
      {"a new key reads as missing twice",
       {provingNothing()},
       {missing(), missing(), bytesRead(kSent)},
       {Proof::ReadBack},
       1,
       3,
       {2, 4}},
      {"an overwritten key reads its older version three times",
       {provingNothing("v2")},
       {bytesRead(kOther, "v1"), bytesRead(kOther, "v1"), bytesRead(kOther, "v1"), bytesRead(kSent, "v2")},
       {Proof::ReadBack},
       1,
       4,
       {2, 4, 8}},
      {"missing after every wait: a lag longer than the waits, not damage, not written again",
       {provingNothing()},
       {missing(), missing(), missing(), missing(), missing(), missing(), bytesRead(kSent)},
       {std::nullopt, ErrorCode::General},
       1,
       6,
       {2, 4, 8, 16, 30},
       "not yet shown"},
      {"other bytes, then whole: damaged on the way",
       {provingNothing()},
       {bytesRead(kOther), bytesRead(kSent)},
       {Proof::ReadBack},
       1,
       2,
       {0.5}},
      {"other bytes unlike each other, then whole",
       {provingNothing()},
       {bytesRead(kOther), bytesRead(kDamaged), bytesRead(kSent)},
       {Proof::ReadBack},
       1,
       3,
       {0.5, 0.75}},
      {"a read that fails the service's digest, then whole",
       {provingNothing()},
       {damagedOnTheWay, bytesRead(kSent)},
       {Proof::ReadBack},
       1,
       2,
       {0.5}},
      {"two reads agree on other bytes: damaged, written again",
       {provingNothing()},
       {bytesRead(kDamaged), bytesRead(kDamaged), bytesRead(kSent)},
       {Proof::ReadBack},
       2,
       3,
       {0.5, 0.5}},
      {"no two of four reads alike: not known, not damage",
       {provingNothing()},
       {bytesRead(kDamaged), bytesRead(kOther), damagedOnTheWay, bytesRead(kThird)},
       {std::nullopt, ErrorCode::General},
       1,
       4,
       {0.5, 0.75, 1.125},
       "each of 4 reads back showed other bytes, no two alike (damaged on the way)"},
      {"a cold storage class", {provingNothing()}, {cold()}, {Proof::Unreadable}, 1, 1, {}},
      {"a cold storage class where digests are not of the bytes",
       {etagOfDamage},
       {cold()},
       {Proof::Unreadable},
       1,
       1,
       {}},
      {"a cold storage class where the digest, believed of the bytes, disagrees: damaged",
       {etagOfDamageBelieved},
       {cold()},
       {std::nullopt, ErrorCode::DamagedWrite},
       4,
       4,
       {0.5, 0.75, 1.125},
       "cannot be read back at once (its storage class keeps it cold) to show otherwise"},
  };
  runRows(*this, pauses, rows, [&](ScriptedDestination& d) { return write(d); });
}

// A create-only write is made once: a damaged one fails and what is stored
// stays (a plain write could replace another writer's); one the answer
// shows whole is stored.
TEST_F(WriteProofTest, ACreateIsNeverMadeAgainNorRemoved) {
  const std::vector<Row> rows = {
      {"whole", {listing(kSent)}, {}, {Proof::AnswerDigest}, 1, 0, {}},
      {"damaged", {listing(kDamaged)}, {bytesRead(kDamaged)}, {std::nullopt, ErrorCode::DamagedWrite}, 1, 0, {}},
      {"read back alike twice",
       {provingNothing()},
       {bytesRead(kDamaged)},
       {std::nullopt, ErrorCode::DamagedWrite},
       1,
       2,
       {0.5}},
  };
  runRows(*this, pauses, rows, [&](ScriptedDestination& d) { return write(d, true); });
}

// Where the caller takes writes to be proven later, a new object that a
// read-back right after its write does not find yet is not waited for
// alone: it answers Proof::Later at once, held with its digest (never its
// bytes). Anything else read back is judged at once, as before.
TEST_F(WriteProofTest, ANewObjectNotShownYetIsLeftToBeProvenLater) {
  WriteProof::Later later;
  ScriptedDestination destination;
  destination.answers = {provingNothing()};
  destination.reads = {missing()};
  WriteProof::Steps steps = destination.steps();
  steps.later = &later;
  auto written = WriteProof::write(kDomain, kPath, kSent, steps, &transfer, &delegate);
  VOG_ASSERT_OK(written);
  EXPECT_EQ(written->proof, Proof::Later);
  EXPECT_EQ(destination.readBacks, 1);
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(later.contains(kPath));

  ScriptedDestination other;
  other.answers = {provingNothing("v2")};
  other.reads = {bytesRead(kOther, "v1"), bytesRead(kSent, "v2")};
  WriteProof::Steps otherSteps = other.steps();
  otherSteps.later = &later;
  auto overwritten = WriteProof::write(kDomain, "/bucket/other", kSent, otherSteps, &transfer, &delegate);
  VOG_ASSERT_OK(overwritten);
  EXPECT_EQ(overwritten->proof, Proof::ReadBack) << "another version is waited for as it is";
  EXPECT_EQ(later.size(), 1u);

  // An answer whose digest, believed of the bytes, already disagrees with
  // them is waited for in its write, not held: shown damaged, it is written
  // again there (a write proven later could not be, its bytes gone).
  Answer believed = listing(kDamaged);
  believed.digestIsOfTheBytes = false;
  believed.digestBelievedOfTheBytes = true;
  ScriptedDestination damaged;
  damaged.answers = {believed, listing(kSent)};
  damaged.reads = {missing(), bytesRead(kDamaged, "v1", true)};
  WriteProof::Steps damagedSteps = damaged.steps();
  damagedSteps.later = &later;
  pauses.clear();
  auto rewritten = WriteProof::write(kDomain, "/bucket/damaged", kSent, damagedSteps, &transfer, &delegate);
  VOG_ASSERT_OK(rewritten);
  EXPECT_EQ(rewritten->proof, Proof::AnswerDigest);
  EXPECT_EQ(damaged.writes, 2);
  EXPECT_EQ(damaged.readBacks, 2);
  EXPECT_FALSE(later.contains("/bucket/damaged"));
  EXPECT_EQ(pauses, (std::vector<double>{2, 0.5}));
}

// The writes held are proven together, in rounds: one wait for every write
// not shown yet (2, 4, 8, 16, 30 s), never one per write. Reads judge each
// as a single write's read-back does; a damaged one fails without being
// written again (its bytes are gone), the others are proven.
TEST_F(WriteProofTest, WritesShownLateAreProvenTogetherWithOneWaitForAll) {
  const Result<ReadBack> damagedOnTheWay =
      fail(Error(ContentDigest::errorDomain(), ErrorCode::DigestMismatch, "the read arrived damaged"));
  struct Path {
    const char* path;
    Answer answer;
    std::deque<Result<ReadBack>> reads;                  // the first finds nothing: the write is held
    std::optional<std::int64_t> failure = std::nullopt;  // else proven
  };
  struct Case {
    const char* name;
    std::vector<Path> paths;
    std::vector<double> pauses;
  };
  const std::vector<Case> cases = {
      {"three writes shown after one, two and three rounds",
       {{"/b/a", provingNothing(), {missing(), bytesRead(kSent)}},
        {"/b/b", provingNothing(), {missing(), missing(), bytesRead(kSent)}},
        {"/b/c", provingNothing(), {missing(), missing(), missing(), bytesRead(kSent)}}},
       {2, 4}},
      {"one never shown",
       {{"/b/a", provingNothing(), {missing(), bytesRead(kSent)}},
        {"/b/never", provingNothing(), {missing()}, ErrorCode::General}},
       {2, 4, 8, 16, 30}},
      {"other bytes alike on two reads, and bytes the service vouches for: damaged",
       {{"/b/alike", provingNothing(), {missing(), bytesRead(kDamaged), bytesRead(kDamaged)}, ErrorCode::DamagedWrite},
        {"/b/vouched", provingNothing(), {missing(), bytesRead(kDamaged, "v1", true)}, ErrorCode::DamagedWrite},
        {"/b/whole", provingNothing(), {missing(), bytesRead(kOther), bytesRead(kSent)}}},
       {2}},
      {"damaged on the way, then whole; damaged on the way every time: not known",
       {{"/b/once", provingNothing(), {missing(), damagedOnTheWay, bytesRead(kSent)}},
        {"/b/always", provingNothing(), {missing(), damagedOnTheWay}, ErrorCode::General}},
       {2, 4, 8}},
      {"a cold class: guarded by the digest sent", {{"/b/cold", provingNothing(), {missing(), cold()}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProof::Later later;
    std::map<std::string, ScriptedDestination> destinations;
    for (const Path& p : c.paths) {
      ScriptedDestination& d = destinations[p.path];
      d.answers = {p.answer};
      d.reads = p.reads;
      WriteProof::Steps steps = d.steps();
      steps.later = &later;
      auto written = WriteProof::write(kDomain, p.path, kSent, steps, &transfer, &delegate);
      VOG_ASSERT_OK(written);
      ASSERT_EQ(written->proof, Proof::Later);
    }
    pauses.clear();
    auto outcome = WriteProof::proveLater(
        kDomain, later, [&](std::string_view path) { return destinations.at(std::string(path)).steps(); }, &delegate);
    VOG_ASSERT_OK(outcome);
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(pauses, c.pauses);
    for (const Path& p : c.paths) {
      SCOPED_TRACE(p.path);
      const bool proven = std::ranges::find(outcome->proven, std::string(p.path)) != outcome->proven.end();
      const auto failed = std::ranges::find_if(outcome->failed, [&](const auto& f) { return f.first == p.path; });
      EXPECT_EQ(proven, !p.failure);
      if (p.failure) {
        ASSERT_NE(failed, outcome->failed.end());
        EXPECT_EQ(failed->second.code(), *p.failure) << failed->second.description();
      }
      EXPECT_EQ(destinations.at(p.path).writes, 1) << "nothing is written again";
    }
  }

  // A stop while waiting: nothing pending is taken for proven.
  class Refusing final : public TargetConnectionDelegate {
   public:
    bool targetConnectionShouldRetryOnTransientError(Error&) override { return false; }
  } refusing;
  WriteProof::Later later;
  ScriptedDestination d;
  d.answers = {provingNothing()};
  d.reads = {missing()};
  WriteProof::Steps steps = d.steps();
  steps.later = &later;
  VOG_ASSERT_OK(WriteProof::write(kDomain, kPath, kSent, steps, &transfer, &delegate));
  auto stopped = WriteProof::proveLater(
      kDomain, later, [&](std::string_view) { return d.steps(); }, &refusing);
  EXPECT_FALSE(stopped.has_value());
}

// Without a delegate nothing is waited for or made again: what one read
// shows is all there is, and a read that needs a wait leaves the write not
// known to be stored whole.
TEST_F(WriteProofTest, WithoutADelegateNothingIsWaitedForOrWrittenAgain) {
  struct Case {
    const char* name;
    Answer answer;
    Result<ReadBack> read;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"missing", provingNothing(), missing(), ErrorCode::General},
      {"other bytes once", provingNothing(), bytesRead(kOther), ErrorCode::General},
      {"a listed digest of other bytes", listing(kDamaged), bytesRead(kDamaged), ErrorCode::DamagedWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pauses.clear();
    ScriptedDestination destination;
    destination.answers = {c.answer};
    destination.reads = {c.read};
    auto written = WriteProof::write(kDomain, kPath, kSent, destination.steps(), nullptr, nullptr);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), c.code) << written.error().description();
    EXPECT_EQ(destination.writes, 1);
    EXPECT_TRUE(pauses.empty());
  }
}

}  // namespace
}  // namespace vog
