// The agent's end of the helper pipe against a scripted helper process that
// speaks through VogCommitter's real delegate methods: every message both
// ways, refusals, the job's end, helpers that crash, exit early, write
// garbage or ignore the termination request, and what the helper inherits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/VogCommitterExecutor.h"
#include "groundwork/shared/ExePath.h"
#include "groundwork/shared/Log.h"
#include "repository/Bucket.h"
#include "support/PeerTimeouts.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Runs the executor against a real child process that plays one named script per job, and checks
// both ends of the talk. RecordingOwner is the job's delegate: it logs each message as a line in
// calls and gives the answer. The helper writes what came back to a report file, whose path it
// finds in the environment, and report() reads that file after the job. Tests compare these lists
// and the job's result, which is a success, a failure with an error or a failure without one. The
// owner moves the process-wide log level, so the fixture saves and restores it.
constexpr const char* kComputerUUID = "5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kBucketUUID = "0E4D6A3C-5B8F-4C1D-9A2E-7F6B5C4D3E21";

// The log level and the computer UUID come back in the first line of the helper's report, which
// shows that the parameters reached it.
BackupParamSet executorParams(std::int32_t logLevel = LOG_LEVEL_ERROR) {
  Target target("2C3C6F7C-8A55-4D0B-9A0E-0F3B7A1D2E4F",
                EndpointURL::createWithString("http://AKIAEXAMPLE@127.0.0.1:1/my-bucket").value(),
                TargetSchedule(1, 0, 0, 3, 24, false, 0, 0), false);
  return BackupParamSet(logLevel, target, std::string(kComputerUUID), false, false);
}

// Puts an error into one string so that it can be compared inside a recorded line; the helper's
// report uses the same form. An underlying error is left out.
std::string describe(const Error& e) { return fmt::format("{}|{}|{}", e.domain(), e.code(), e.description()); }

// Records every call; each answer first moves the process log level, so the
// helper's report shows which level each reply carried.
class RecordingOwner : public CommitterDelegate {
 public:
  std::vector<std::string> calls;
  std::optional<Error> refusal;      // refuse every call that has a result
  std::optional<Error> retryError;   // refuse retries with this error

  // The error goes in and out: when the answer is false, the helper receives whatever it holds by
  // then. refusal is not looked at here, so a test can give retries a different error from all
  // other calls.
  bool committerShouldRetryOnTransientError(Error& error) override {
    calls.push_back("retry " + describe(error));
    setLogLevel(3);
    if (retryError) {
      error = *retryError;
      return false;
    }
    return true;
  }
  Result<PauseAnswer> committerPauseRequested() override {
    calls.push_back("pause");
    // In the first test the owner sets the levels 2, 3, 4, 1, 2, 5 and 3 in turn. No two
    // neighbours are equal, so a reply that still carried the previous level would show in the
    // report.
    setLogLevel(2);
    if (refusal) return fail(*refusal);
    return PauseAnswer{true, "Paused while on battery power"};
  }
  Result<void> committerAddedToTotal(std::uint64_t bytes) override {
    calls.push_back(fmt::format("total {}", bytes));
    setLogLevel(3);
    if (refusal) return fail(*refusal);
    return {};
  }
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    calls.push_back("status " + message);
    setLogLevel(4);
    if (refusal) return fail(*refusal);
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t bytes, bool immediate,
                                           std::optional<HTTPThrottle>* throttle) override {
    // The slot is there for both messages of the first test, even for the one that the helper
    // reports as "transferred-noslot".
    calls.push_back(fmt::format("transferred {} immediate={} slot={}", bytes, immediate, throttle != nullptr));
    // The byte count picks the answer: 65536 brings back a throttle, which the helper reports as
    // 2/100, while 0 leaves the slot empty and changes only the level.
    if (bytes > 0) {
      setLogLevel(1);
      if (throttle) *throttle = HTTPThrottle(HTTPThrottle::kFixed, 100);
    } else {
      setLogLevel(2);
    }
    if (refusal) return fail(*refusal);
    return {};
  }
  // There is no result to refuse; the level is the only thing in the helper's report that shows a
  // reply came back.
  void committerSubtractedFromTransferred(std::uint64_t bytes) override {
    calls.push_back(fmt::format("subtracted {}", bytes));
    setLogLevel(5);
  }
  void headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>& from, const BlobKey& to,
                            bool rewrite) override {
    // A key is written as SHA-1, storage type, stretchEncryptionKey and compressed, so
    // "/1/true/false" is storage type 1, stretched and not compressed. A missing UUID or path
    // shows as "-" and a missing first key as "none".
    calls.push_back(fmt::format("head {} {} from={} to={}/{}/{}/{} rewrite={}", bucket.bucketUUID().value_or("-"),
                                bucket.localPath().value_or("-"),
                                from ? fmt::format("{}/{}/{}/{}", from->sha1(), storageTypeValue(from->storageType()),
                                                   from->stretchEncryptionKey(), from->compressed())
                                     : "none",
                                to.sha1(), storageTypeValue(to.storageType()), to.stretchEncryptionKey(), to.compressed(), rewrite));
    // Kept apart from the line so that a test can check that the bucket arrives with the job's own
    // target.
    lastHeadTarget = bucket.target().targetUUID();
  }
  void headBlobKeyWasDeletedForBucket(const Bucket& bucket) override {
    calls.push_back("deleted " + bucket.bucketUUID().value_or("-"));
  }
  void bucketCommitterDidSucceedForBucketUUID(const std::string& uuid) override { calls.push_back("succeeded " + uuid); }
  void bucketCommitterDidFailForBucketUUID(const std::string& uuid, const Error& error) override {
    calls.push_back("failed " + uuid + " " + describe(error));
  }
  void bucketCommitterCouldNotBackUpItemsForBucketUUID(const std::string& uuid, std::uint64_t count,
                                                       const std::vector<std::string>& paths,
                                                       const std::vector<std::string>& reasons) override {
    std::string line = fmt::format("items {} {}", uuid, count);
    // reasons runs beside paths but may be shorter or hold empty strings, hence the bounds check.
    // count stands on its own and can exceed the paths given: the first test has 7 with two paths.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      line += " " + paths[i];
      if (i < reasons.size() && !reasons[i].empty()) line += " (" + reasons[i] + ")";
    }
    calls.push_back(line);
  }

  std::string lastHeadTarget;
};

class VogCommitterExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the agent does from its start
    savedLevel_ = currentLogLevel();
    // The helper inherits the environment, so the path has to be set there before run() starts it.
    reportPath_ = scratch_ / "report.txt";
    ::setenv("VOG_TEST_PEER_REPORT", reportPath_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VOG_TEST_PEER_REPORT");
    setLogLevel(static_cast<std::uint32_t>(savedLevel_));
    // Every helper was reaped: no child of ours is left, not even a zombie.
    errno = 0;
    // With WNOHANG a child still running gives 0 and a zombie gives its process id; only -1 with
    // ECHILD means that there is none. This covers every child of the test program, so a test that
    // starts another process must reap it too.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  CommitterJobResult run(const std::string& script, BackupParamSet params = executorParams()) {
    // Each job gets a new executor, but owner_ is shared by all jobs of a test, so its calls add
    // up unless the test clears them.
    VogCommitterExecutor executor(std::move(params), owner_, VOG_COMMITTER_TEST_PEER);
    return executor.execute(script);
  }

  std::vector<std::string> report() const {
    std::vector<std::string> lines;
    // A file that was never written reads as an empty list, so a silent helper fails the
    // comparison in the test.
    std::ifstream in(reportPath_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::ScratchDir scratch_;
  std::filesystem::path reportPath_;
  RecordingOwner owner_;
  std::int32_t savedLevel_ = -1;
};

TEST_F(VogCommitterExecutorTest, EveryMessageReachesTheOwnerAndEveryAnswerReachesTheEngine) {
  // refusal stays unset, so only the retry is refused. The helper must then see this error in
  // place of its own "connection lost".
  owner_.retryError = Error("BackupWorkerErrorDomain", -7, "abort requested");
  auto result = run("every-message", executorParams(LOG_LEVEL_DEBUG));
  ASSERT_TRUE(result.has_value()) << (result.error() ? describe(*result.error()) : "no error");

  const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
  const std::string sha2 = "fedcba9876543210fedcba9876543210fedcba98";
  // The whole list is compared, so a lost, extra or swapped message fails. The total of
  // 1234567890123 does not fit in 32 bits, so a field cut short on the way would show as well.
  EXPECT_EQ(
      owner_.calls,
      (std::vector<std::string>{
          "pause",
          "total 1234567890123",
          "status Backing up Documents",
          "transferred 65536 immediate=true slot=true",
          "transferred 0 immediate=false slot=true",
          "subtracted 77",
          fmt::format("head {} /home/someone/Documents from=none to={}/1/true/false rewrite=false", kBucketUUID, sha1),
          fmt::format("head {} /home/someone/Documents from={}/1/true/false to={}/1/false/false "
                      "rewrite=true",
                      kBucketUUID, sha1, sha2),
          fmt::format("deleted {}", kBucketUUID),
          fmt::format("succeeded {}", kBucketUUID),
          fmt::format("items {} 7 /home/someone/Documents/locked.txt "
                      "(/home/someone/Documents/locked.txt is in use by another program) "
                      "/home/someone/Documents/growing.log",
                      kBucketUUID),
          fmt::format("failed {} RemoteFSErrorDomain|-12|folder failed", kBucketUUID),
          "retry URLErrorDomain|-1005|connection lost",
      }));
  EXPECT_EQ(owner_.lastHeadTarget, "2C3C6F7C-8A55-4D0B-9A0E-0F3B7A1D2E4F");

  // The helper's view: each answer, and the log level that came with it
  // (message 5's level-only reply included).
  EXPECT_EQ(report(), (std::vector<std::string>{
                          fmt::format("params level=5 computer={}", kComputerUUID),
                          "pause paused=true reason=Paused while on battery power level=2",
                          "total YES level=3",
                          "status YES level=4",
                          "transferred YES throttle=2/100 level=1",
                          "transferred-noslot YES level=2",
                          "subtracted level=5",
                          "retry NO BackupWorkerErrorDomain|-7|abort requested level=3",
                      }));
}

TEST_F(VogCommitterExecutorTest, RefusalsReachTheEngineWithTheirExactErrorAndTheJobEndsAsMessage10) {
  owner_.refusal = Error("BackupWorkerErrorDomain", -7, "abort requested");
  // Differs from the refusal, so the report shows that each answer carries its own error and not
  // the one sent before.
  owner_.retryError = Error("SomeProviderErrorDomain", 429, "rate limited");
  auto result = run("refusals");
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().has_value());
  // The job ends with an error equal to the owner's refusal, not with a crash or an error of the
  // executor's own.
  EXPECT_EQ(*result.error(), Error("BackupWorkerErrorDomain", -7, "abort requested"));
  EXPECT_EQ(report(), (std::vector<std::string>{
                          "status NO BackupWorkerErrorDomain|-7|abort requested",
                          "total NO BackupWorkerErrorDomain|-7|abort requested",
                          "retry NO SomeProviderErrorDomain|429|rate limited",
                      }));
}

TEST_F(VogCommitterExecutorTest, Message10DecidesTheResultAlone) {
  // Success NO without an error ends the operation with NO and no error.
  auto bare = run("finish-without-error");
  // The error of a failed job is itself optional: the result tells whether the job succeeded, and
  // error() has to be tested before it is read.
  ASSERT_FALSE(bare.has_value());
  EXPECT_FALSE(bare.error().has_value());

  auto failed = run("finish-failed");
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().has_value());
  EXPECT_EQ(*failed.error(), Error("CommitterErrorDomain", -27, "2 errors; Open Vog to view"));
}

TEST_F(VogCommitterExecutorTest, AHelperThatDiesBeforeMessage10IsACrashNeverASuccess) {
  for (const std::string script : {"crash-mid-job", "crash-after-request", "exit-early"}) {
    owner_.calls.clear();
    auto result = run(script);
    ASSERT_FALSE(result.has_value()) << script;
    ASSERT_TRUE(result.error().has_value()) << script;
    const Error& e = *result.error();
    EXPECT_EQ(e.domain(), VogCommitterExecutor::errorDomain()) << script;
    EXPECT_EQ(e.code(), -15) << script;
    EXPECT_EQ(e.description(), "helper process crashed") << script;
    // An assertion and not an expectation, because the pointer is followed just below.
    ASSERT_NE(e.underlyingError(), nullptr) << script;
    // The end of the helper's output, or (a reply written after it died) the
    // broken pipe.
    const Error& cause = *e.underlyingError();
    // EPIPE can come back as an error only because SetUp ignores SIGPIPE; with the signal's
    // default action the write would end the whole test program.
    EXPECT_TRUE(cause.code() == ErrorCode::EndOfStream || (cause.domain() == kUnixErrorDomain && cause.code() == EPIPE))
        << script << ": " << cause.description();
    // Only this script can leave the agent writing a reply to a helper that is gone, so the other
    // two must be seen as the end of the output.
    if (script != "crash-after-request") {
      EXPECT_EQ(cause.code(), ErrorCode::EndOfStream) << script;
    }
  }
  // The crash came after one answered message.
  EXPECT_EQ(report().front(), "status YES");
}

TEST_F(VogCommitterExecutorTest, GarbageFromTheHelperEndsTheJobAndTheHelper) {
  // domain and description own their text, because the last row takes them from temporary errors
  // that are gone once the table is built.
  struct Case {
    const char* script;
    std::string domain;
    std::int64_t code;
    std::string description;
  };
  // The domain tells which layer refused: the executor an unknown message type, the input stream
  // an absurd length, the message code an absurd item count and BlobKey a malformed SHA-1.
  const std::vector<Case> cases = {
      {"garbage-type-0", "VogCommitterExecutorErrorDomain", -1, "unexpected message type 0"},
      {"garbage-type-12", "VogCommitterExecutorErrorDomain", -1, "unexpected message type 12"},
      {"garbage-length", "InputStreamErrorDomain", ErrorCode::AbsurdLength, ""},
      {"huge-item-count", "CommitterMessagesErrorDomain", ErrorCode::AbsurdLength, ""},
      // The key constructor's own error.
      {"bad-head-sha1", BlobKey::createWithSHA1("not-a-sha1", StorageType::S3, false, false).error().domain(),
       BlobKey::createWithSHA1("not-a-sha1", StorageType::S3, false, false).error().code(),
       BlobKey::createWithSHA1("not-a-sha1", StorageType::S3, false, false).error().description()},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run(c.script);
    // The helper stays for two minutes; only the termination request ends it
    // this soon, however long a loaded machine takes to start it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPeerTimeout) << c.script;
    ASSERT_FALSE(result.has_value()) << c.script;
    ASSERT_TRUE(result.error().has_value()) << c.script;
    EXPECT_EQ(result.error()->domain(), c.domain) << c.script;
    EXPECT_EQ(result.error()->code(), c.code) << c.script;
    // An empty description in the table means that the text is not compared; domain and code are
    // checked all the same.
    if (!c.description.empty()) {
      EXPECT_EQ(result.error()->description(), c.description) << c.script;
    }
  }
  // Not even the message with the bad key got through, so a message must be decoded and checked
  // before the owner is called.
  EXPECT_TRUE(owner_.calls.empty());
}

TEST_F(VogCommitterExecutorTest, TheHelperGetsOnlyItsPipesAndStandardError) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int stray = ::open("/dev/null", O_RDONLY);
  // Were it 0, 1 or 2, the helper's list below would look right even if the descriptor had been
  // passed on.
  ASSERT_GE(stray, 3);
  auto result = run("descriptors");
  ::close(stray);
  VOG_ASSERT_OK(result);
  const auto lines = report();
  ASSERT_EQ(lines.size(), 2u);
  // 0 and 1 are the pipes to the agent and 2 is standard error. The stray descriptor was open here
  // during the whole job and must not be listed.
  EXPECT_EQ(lines[0], "fds 0 1 2");
  // The helper raised its soft open-file limit to the hard one.
  unsigned long long soft = 0, hard = 1;
  // Both numbers must be read, and they start out unequal, so the comparison below cannot pass on
  // a line of another form.
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "nofile soft=%llu hard=%llu", &soft, &hard), 2);
  EXPECT_EQ(soft, hard);
}

TEST_F(VogCommitterExecutorTest, AHelperThatIgnoresTheTerminationRequestIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  auto result = run("ignore-termination");
  const auto took = std::chrono::steady_clock::now() - start;
  // The helper's closing message has settled the result, so having to kill the helper afterwards
  // does not turn the success into a crash.
  VOG_EXPECT_OK(result);
  // It was given its grace, then killed long before it would have ended.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, test::kPeerTimeout);
  EXPECT_EQ(report(), std::vector<std::string>{"finished"});
}

TEST_F(VogCommitterExecutorTest, AHelperThatCannotStartFailsTheJobAtOnce) {
  // Built by hand because run() always names the test peer's program.
  VogCommitterExecutor executor(executorParams(), owner_, (scratch_ / "no-such-helper").string());
  auto result = executor.commit();
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().has_value());
  // A helper that never started is told apart from one that died: this is the worker's domain with
  // -1, not the executor's crash error with -15, and the text holds the system's reason.
  EXPECT_EQ(result.error()->domain(), "BackupWorkerErrorDomain");
  EXPECT_EQ(result.error()->code(), -1);
  EXPECT_NE(result.error()->description().find("No such file"), std::string::npos) << result.error()->description();
}

TEST(VogCommitterExecutorPathTest, TheHelperIsFoundBesideOurOwnExecutable) {
  // The path follows the running program, so here it lies beside the test program. Only the path
  // is checked, not whether a file is there.
  EXPECT_EQ(VogCommitterExecutor::defaultHelperPath(),
            (std::filesystem::path(ExePath::exePath().value()).parent_path() / "vogcommitter").string());
}

}  // namespace
}  // namespace vog
