// committer_test_peer: a scripted stand-in for the helper program, built
// only for the tests. It speaks the helper's side of the pipe through
// VogCommitter's real delegate methods, following the script named by its
// one argument (the command the executor starts it with), and appends what
// each call brought back to the file named by VOG_TEST_PEER_REPORT, one
// line per observation.
//
//   committer_test_peer SCRIPT          helper side (started by an executor)
//   committer_test_peer agent SCRIPT    agent side: runs an executor that
//                                       starts this program with SCRIPT
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/CommitterMessages.h"
#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "agent/VogCommitterExecutor.h"
#include "groundwork/io/FDOutputStream.h"
#include "groundwork/shared/ExePath.h"
#include "groundwork/shared/Log.h"
#include "repository/Bucket.h"
#include "vogcommitter/VogCommitter.h"

using namespace vog;

namespace {

constexpr const char* kBucketUUID = "0E4D6A3C-5B8F-4C1D-9A2E-7F6B5C4D3E21";
constexpr const char* kHeadSHA1 = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kNewHeadSHA1 = "fedcba9876543210fedcba9876543210fedcba98";
// How long a helper that waits to be ended stays: far beyond what the
// agent's tests allow it, so that only being ended can end it in time.
constexpr std::chrono::seconds kStayUntilEnded{120};

void report(const std::string& line) {
  const char* path = std::getenv("VOG_TEST_PEER_REPORT");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string describe(const Result<void>& r) {
  if (r) return "YES";
  return fmt::format("NO {}|{}|{}", r.error().domain(), r.error().code(), r.error().description());
}

Bucket makeBucket(const BackupParamSet& bps) {
  return Bucket(bps.target(), std::string(kBucketUUID), std::string("Documents"), bps.computerUUID(),
                std::string("/home/someone/Documents"), std::string("/"), StorageType::S3);
}

BlobKey key(const char* sha1, bool stretched) {
  return BlobKey::createWithSHA1(sha1, StorageType::S3, stretched, false).value();
}

// Every message once, in the order of the protocol's table, reporting each
// answer and the log level it left behind.
int scriptEveryMessage(VogCommitter& c) {
  auto bps = c.readParameters();
  if (!bps) return 2;
  report(fmt::format("params level={} computer={}", currentLogLevel(), bps->computerUUID().value_or("-")));
  const Bucket bucket = makeBucket(*bps);

  auto pause = c.committerPauseRequested();
  if (pause) {
    report(fmt::format("pause paused={} reason={} level={}", pause->paused, pause->pauseReason, currentLogLevel()));
  } else {
    report(fmt::format("pause {} level={}", describe(fail(pause.error())), currentLogLevel()));
  }
  // Each call runs before the level is read: the reply sets it.
  auto total = c.committerAddedToTotal(1234567890123ULL);
  report(fmt::format("total {} level={}", describe(total), currentLogLevel()));
  auto status = c.committerStatusMessageDidChange("Backing up Documents");
  report(fmt::format("status {} level={}", describe(status), currentLogLevel()));
  std::optional<HTTPThrottle> throttle;
  auto transferred = c.committerAddedToTransferred(65536, true, &throttle);
  report(fmt::format("transferred {} throttle={}/{} level={}", describe(transferred),
                     throttle ? throttle->throttleType() : -1, throttle ? throttle->throttleKBPS() : 0,
                     currentLogLevel()));
  auto noSlot = c.committerAddedToTransferred(0, false, nullptr);
  report(fmt::format("transferred-noslot {} level={}", describe(noSlot), currentLogLevel()));
  c.committerSubtractedFromTransferred(77);
  report(fmt::format("subtracted level={}", currentLogLevel()));
  c.headBlobKeyForBucket(bucket, std::nullopt, key(kHeadSHA1, true), false);
  c.headBlobKeyForBucket(bucket, key(kHeadSHA1, true), key(kNewHeadSHA1, false), true);
  c.headBlobKeyWasDeletedForBucket(bucket);
  c.bucketCommitterDidSucceedForBucketUUID(kBucketUUID);
  c.bucketCommitterCouldNotBackUpItemsForBucketUUID(
      kBucketUUID, 7, {"/home/someone/Documents/locked.txt", "/home/someone/Documents/growing.log"},
      {"/home/someone/Documents/locked.txt is in use by another program", ""});
  c.bucketCommitterDidFailForBucketUUID(kBucketUUID, Error("RemoteFSErrorDomain", -12, "folder failed"));
  Error transient("URLErrorDomain", -1005, "connection lost");
  const bool retry = c.committerShouldRetryOnTransientError(transient);
  report(fmt::format("retry {} {}|{}|{} level={}", retry ? "YES" : "NO", transient.domain(), transient.code(),
                     transient.description(), currentLogLevel()));
  c.sendDidFinish("commit", {});
  return 0;
}

}  // namespace

namespace {

// The agent's side for the tests that need a separate agent process.
class QuietOwner : public CommitterDelegate {
 public:
  bool committerShouldRetryOnTransientError(Error&) override { return true; }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t) override { return {}; }
  Result<void> committerStatusMessageDidChange(const std::string&) override { return {}; }
  Result<void> committerAddedToTransferred(std::uint64_t, bool, std::optional<HTTPThrottle>*) override { return {}; }
  void committerSubtractedFromTransferred(std::uint64_t) override {}
  void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey&, bool) override {}
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string&) override {}
  void bucketCommitterDidFailForBucketUUID(const std::string&, const Error&) override {}
};

int runAgent(const std::string& script) {
  ::signal(SIGPIPE, SIG_IGN);
  Target target("2C3C6F7C-8A55-4D0B-9A0E-0F3B7A1D2E4F",
                EndpointURL::createWithString("https://AKIAEXAMPLE@s3.amazonaws.com/my-bucket").value(),
                TargetSchedule(1, 0, 0, 3, 24, false, 0, 0), false);
  BackupParamSet bps(LOG_LEVEL_DEBUG, target, std::string("5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), false, false);
  QuietOwner owner;
  VogCommitterExecutor executor(bps, owner, ExePath::exePath().value_or(""));
  auto result = executor.execute(script);
  report(fmt::format("agent result {}", result ? "YES" : "NO"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "agent") return runAgent(argc > 2 ? argv[2] : "");

  VogCommitter c;
  const std::string& script = first;
  if (script == "every-message") return scriptEveryMessage(c);
  if (script == "commit" && std::getenv("VOG_TEST_PEER_COMMIT") != nullptr &&
      std::string(std::getenv("VOG_TEST_PEER_COMMIT")) == "items-not-backed-up") {
    // A backup job, as a worker starts it, whose one folder could not back
    // up two of its items.
    if (!c.readParameters()) return 2;
    c.bucketCommitterDidSucceedForBucketUUID(kBucketUUID);
    c.bucketCommitterCouldNotBackUpItemsForBucketUUID(kBucketUUID, 2, {"/docs/locked", "/docs/growing.log"});
    c.sendDidFinish("commit", {});
    return 0;
  }

  if (script == "commit" && std::getenv("VOG_TEST_PEER_COMMIT") != nullptr &&
      std::string(std::getenv("VOG_TEST_PEER_COMMIT")) == "head-repaired") {
    // A backup job whose one folder's head had to be repaired: the warning
    // comes first, then the folder's success.
    if (!c.readParameters()) return 2;
    c.bucketCommitterDidWarnForBucketUUID(kBucketUUID, "the head of folder Docs (/docs) was taken as lost");
    c.bucketCommitterDidSucceedForBucketUUID(kBucketUUID);
    c.sendDidFinish("commit", {});
    return 0;
  }

  if (script == "descriptors") {
    // What the helper inherited: the descriptors and the open-file limit.
    if (!c.readParameters()) return 2;
    std::string fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(d);
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        fds += fmt::format(" {}", e->d_name);
      }
      ::closedir(d);
    }
    report("fds" + fds);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    report(fmt::format("nofile soft={} hard={}", limit.rlim_cur, limit.rlim_max));
    c.sendDidFinish("commit", {});
    return 0;
  }
  if (script == "refusals") {
    // The owner refuses; each call reports exactly what reached the engine.
    if (!c.readParameters()) return 2;
    auto status = c.committerStatusMessageDidChange("Estimating");
    report(fmt::format("status {}", describe(status)));
    auto total = c.committerAddedToTotal(1);
    report(fmt::format("total {}", describe(total)));
    Error transient("URLErrorDomain", -1001, "timed out");
    const bool retry = c.committerShouldRetryOnTransientError(transient);
    report(fmt::format("retry {} {}|{}|{}", retry ? "YES" : "NO", transient.domain(), transient.code(),
                       transient.description()));
    c.sendDidFinish("commit", fail("BackupWorkerErrorDomain", -7, "abort requested"));
    return 0;
  }
  if (script == "crash-mid-job") {
    if (!c.readParameters()) return 2;
    report(fmt::format("status {}", describe(c.committerStatusMessageDidChange("Backing up"))));
    ::raise(SIGKILL);
  }
  if (script == "crash-after-request") {
    // Dies right after asking, so the agent's reply meets a closed pipe.
    if (!c.readParameters()) return 2;
    FDOutputStream out(STDOUT_FILENO);
    BufferedOutputStream bos(out);
    (void)CommitterMessages::writeAddedToTotal(5, bos);
    ::raise(SIGKILL);
  }
  if (script == "exit-early") {
    if (!c.readParameters()) return 2;
    return 0;
  }
  if (script == "garbage-type-0" || script == "garbage-type-12" || script == "garbage-length") {
    if (!c.readParameters()) return 2;
    Bytes bytes;
    if (script == "garbage-type-0") bytes = {0, 0, 0, 0, 0xde, 0xad};
    if (script == "garbage-type-12") bytes = {0, 0, 0, 12, 0xbe, 0xef};
    // A status message claiming a text of 2^40 bytes.
    if (script == "garbage-length") bytes = {0, 0, 0, 3, 1, 0, 0, 1, 0, 0, 0, 0, 0, 'x'};
    FDOutputStream out(STDOUT_FILENO);
    (void)out.write(bytes.data(), bytes.size());
    // Stay until the agent ends us.
    std::this_thread::sleep_for(kStayUntilEnded);
    return 0;
  }
  if (script == "huge-item-count") {
    if (!c.readParameters()) return 2;
    // Message 100 counting more items than any folder's commit can record.
    c.bucketCommitterCouldNotBackUpItemsForBucketUUID(kBucketUUID, std::numeric_limits<std::uint64_t>::max(), {});
    std::this_thread::sleep_for(kStayUntilEnded);
    return 0;
  }
  if (script == "bad-head-sha1") {
    auto bps = c.readParameters();
    if (!bps) return 2;
    // A key whose text is not 40 hex digits, as only a broken helper would send.
    FDOutputStream out(STDOUT_FILENO);
    BufferedOutputStream bos(out);
    (void)IntegerIO::writeUInt32(CommitterMessages::kHeadBlobKeyDidChange, bos);
    (void)makeBucket(*bps).writeTo(bos);
    (void)StringIO::write(std::nullopt, bos);
    (void)BooleanIO::write(false, bos);
    (void)StringIO::write(std::string_view("not-a-sha1"), bos);
    (void)BooleanIO::write(false, bos);
    (void)BooleanIO::write(false, bos);
    (void)bos.flush();
    std::this_thread::sleep_for(kStayUntilEnded);
    return 0;
  }
  if (script == "finish-without-error") {
    if (!c.readParameters()) return 2;
    FDOutputStream out(STDOUT_FILENO);
    BufferedOutputStream bos(out);
    (void)CommitterMessages::writeDidFinish(false, std::nullopt, bos);
    report("sent");
    return 0;
  }
  if (script == "finish-failed") {
    if (!c.readParameters()) return 2;
    c.sendDidFinish("commit", fail("CommitterErrorDomain", -27, "2 errors; Open Vog to view"));
    return 0;
  }
  if (script == "ignore-termination") {
    // Finishes well, then holds on past the termination request.
    if (!c.readParameters()) return 2;
    ::signal(SIGTERM, SIG_IGN);
    c.sendDidFinish("commit", {});
    report("finished");
    std::this_thread::sleep_for(kStayUntilEnded);
    return 0;
  }
  if (script == "busy") {
    // A long local computation that never talks to the agent.
    if (!c.readParameters()) return 2;
    report(fmt::format("helper pid {}", ::getpid()));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    report("busy ended");
    return 0;
  }
  if (script == "reply-check") {
    // For tests that play the agent with their own bytes: one question of
    // each kind whose reply has a tail.
    if (!c.readParameters()) return 2;
    auto status = c.committerStatusMessageDidChange("s");
    report(fmt::format("status {} level={}", describe(status), currentLogLevel()));
    c.committerSubtractedFromTransferred(1);
    report(fmt::format("subtracted level={}", currentLogLevel()));
    return 0;
  }
  report("unknown script " + script);
  return 3;
}
