// The helper program's side: the real vogcommitter run through the
// executor, its answers to replies played by hand, its end when the agent
// goes away, and the two permission commands on copies of the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/CommitterMessages.h"
#include "agent/HelperProcess.h"
#include "agent/VogCommitterExecutor.h"
#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/FDInputStream.h"
#include "groundwork/io/FDOutputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Log.h"
#include "repository/Bucket.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

extern char** environ;

namespace vog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

BackupParamSet makeParams(std::int32_t logLevel = LOG_LEVEL_ERROR) {
  // A loopback endpoint on a closed port: nothing here may leave the machine.
  Target target("2C3C6F7C-8A55-4D0B-9A0E-0F3B7A1D2E4F",
                EndpointURL::createWithString("http://AKIAEXAMPLE@127.0.0.1:1/my-bucket").value(),
                TargetSchedule(1, 0, 0, 3, 24, false, 0, 0), false);
  return BackupParamSet(logLevel, target, std::string("5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), false, false);
}

class SilentOwner : public CommitterDelegate {
 public:
  bool committerShouldRetryOnTransientError(Error& error) override {
    error = Error("BackupWorkerErrorDomain", -7, "abort requested");
    return false;
  }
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

// Standard error of the processes started inside the scope goes to a file.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

class VogCommitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("VOG_TEST_PEER_REPORT", (scratch_ / "report.txt").c_str(), 1);
    // The helper inherits it: "enforce" waits a moment, not 10 seconds,
    // before it lists the destination anew.
    ::setenv("VOG_TEST_ENFORCE_PAUSE_MS", "100", 1);
  }
  void TearDown() override {
    ::unsetenv("VOG_TEST_PEER_REPORT");
    ::unsetenv("VOG_TEST_ENFORCE_PAUSE_MS");
  }
  std::string report() const { return test::readText(scratch_ / "report.txt"); }

  test::ScratchDir scratch_;
};

TEST_F(VogCommitterTest, TheRealHelperRunsEachJobToMessage10) {
  for (const std::string command : {"commit", "enforce", "cleanup"}) {
    SilentOwner owner;
    VogCommitterExecutor executor(makeParams(), owner, VOG_COMMITTER_PATH);
    auto result = executor.execute(command);
    if (result) continue;  // a job that can succeed here
    // Whatever the job's own outcome, the helper reported it: no crash, no
    // broken protocol.
    ASSERT_TRUE(result.error().has_value()) << command;
    const Error& e = *result.error();
    EXPECT_NE(e.domain(), VogCommitterExecutor::errorDomain()) << command << ": " << e.description();
    EXPECT_NE(e.code(), ErrorCode::EndOfStream) << command << ": " << e.description();
    if (e.description() == "job not built yet") {
      EXPECT_EQ(e.domain(), "CommitterErrorDomain");
    }
  }
}

TEST_F(VogCommitterTest, AnUnknownCommandExitsWithStatus1AndNoMessage) {
  int status = 0;
  const std::string out =
      test::runCommand(fmt::format("{} bogus </dev/null 2>&1", test::shellQuoted(VOG_COMMITTER_PATH)), &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("unknown command 'bogus'; exiting"), std::string::npos) << out;

  // Through the executor that is a helper gone before message 10.
  SilentOwner owner;
  VogCommitterExecutor executor(makeParams(), owner, VOG_COMMITTER_PATH);
  StderrToFile quiet(scratch_ / "stderr.txt");
  auto result = executor.execute("bogus");
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().has_value());
  EXPECT_EQ(result.error()->code(), VogCommitterExecutor::kErrorHelperCrashed);
}

// The agent's side played by hand, to send what our own owners never do.
class HandPlayedAgent {
 public:
  explicit HandPlayedAgent(const std::string& script) {
    VOG_EXPECT_OK(process_.launch(VOG_COMMITTER_TEST_PEER, {script}));
    bis_ = std::make_unique<BufferedInputStream>(std::make_unique<FDInputStream>(process_.outputFD(), "peer"));
    bos_ = std::make_unique<BufferedOutputStream>(process_.inputFD());
  }
  BufferedInputStream& in() { return *bis_; }
  BufferedOutputStream& out() { return *bos_; }
  HelperProcess& process() { return process_; }

 private:
  HelperProcess process_;
  std::unique_ptr<BufferedInputStream> bis_;
  std::unique_ptr<BufferedOutputStream> bos_;
};

TEST_F(VogCommitterTest, ARefusalWithoutAnErrorStillFailsTheCallAndEveryReplySetsTheLogLevel) {
  HandPlayedAgent agent("reply-check");
  VOG_ASSERT_OK(makeParams(LOG_LEVEL_DEBUG).writeTo(agent.out()));
  VOG_ASSERT_OK(agent.out().flush());
  ASSERT_EQ(CommitterMessages::readType(agent.in()).value(), CommitterMessages::kStatusMessageDidChange);
  ASSERT_EQ(CommitterMessages::readStatusMessage(agent.in()).value(), "s");
  VOG_ASSERT_OK(CommitterMessages::writeTailReply({4, false, std::nullopt}, agent.out()));
  ASSERT_EQ(CommitterMessages::readType(agent.in()).value(), CommitterMessages::kSubtractedFromTransferred);
  ASSERT_EQ(CommitterMessages::readByteCount(agent.in()).value(), 1u);
  VOG_ASSERT_OK(CommitterMessages::writeLogLevelReply(2, agent.out()));
  ASSERT_TRUE(agent.process().hasExited(30s));
  EXPECT_EQ(report(),
            "status NO VogCommitterErrorDomain|-1|missing error information level=4\n"
            "subtracted level=2\n");
}

// Backups never slow the user down: the helper gives itself the lowest
// priority once it has its parameters; only the tests' variable keeps the
// priority it was started with.
TEST_F(VogCommitterTest, TheHelperGivesItselfTheLowestPriority) {
  const char* kept = std::getenv("VOG_TEST_KEEP_PRIORITY");
  const std::optional<std::string> saved = kept != nullptr ? std::optional<std::string>(kept) : std::nullopt;
  for (const bool keep : {false, true}) {
    if (keep) {
      ::setenv("VOG_TEST_KEEP_PRIORITY", "1", 1);
    } else {
      ::unsetenv("VOG_TEST_KEEP_PRIORITY");
    }
    HandPlayedAgent agent("reply-check");
    VOG_ASSERT_OK(makeParams().writeTo(agent.out()));
    VOG_ASSERT_OK(agent.out().flush());
    ASSERT_EQ(CommitterMessages::readType(agent.in()).value(), CommitterMessages::kStatusMessageDidChange);
    ASSERT_EQ(CommitterMessages::readStatusMessage(agent.in()).value(), "s");
    // It waits for our reply now.
    errno = 0;
    const int helperPriority = ::getpriority(PRIO_PROCESS, static_cast<id_t>(agent.process().pid()));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(helperPriority, keep ? ::getpriority(PRIO_PROCESS, 0) : 19) << "kept: " << keep;
    VOG_ASSERT_OK(CommitterMessages::writeTailReply({4, false, std::nullopt}, agent.out()));
    ASSERT_EQ(CommitterMessages::readType(agent.in()).value(), CommitterMessages::kSubtractedFromTransferred);
    ASSERT_EQ(CommitterMessages::readByteCount(agent.in()).value(), 1u);
    VOG_ASSERT_OK(CommitterMessages::writeLogLevelReply(2, agent.out()));
    ASSERT_TRUE(agent.process().hasExited(30s));
  }
  if (saved) {
    ::setenv("VOG_TEST_KEEP_PRIORITY", saved->c_str(), 1);
  } else {
    ::unsetenv("VOG_TEST_KEEP_PRIORITY");
  }
}

TEST_F(VogCommitterTest, ALostPipeEndsTheHelperWithStatus1) {
  const fs::path errPath = scratch_ / "stderr.txt";
  std::unique_ptr<HandPlayedAgent> agent;
  {
    StderrToFile capture(errPath);
    agent = std::make_unique<HandPlayedAgent>("reply-check");
  }
  VOG_ASSERT_OK(makeParams(LOG_LEVEL_DEBUG).writeTo(agent->out()));
  VOG_ASSERT_OK(agent->out().flush());
  ASSERT_EQ(CommitterMessages::readType(agent->in()).value(), CommitterMessages::kStatusMessageDidChange);
  // The agent's side of the down stream closes instead of replying.
  agent->process().closeInput();
  ASSERT_TRUE(agent->process().hasExited(30s));
  EXPECT_TRUE(WIFEXITED(agent->process().exitStatus()));
  EXPECT_EQ(WEXITSTATUS(agent->process().exitStatus()), 1);
  const std::string err = test::readText(errPath);
  EXPECT_NE(err.find("logAndExit: error="), std::string::npos) << err;
  EXPECT_NE(err.find("pipe error (exiting!): "), std::string::npos) << err;
  EXPECT_EQ(report(), "");  // the engine's call never returned
}

TEST_F(VogCommitterTest, TheHelperEndsWithinASecondOfItsAgentGoing) {
  // Orphans come to us instead of the first process, so we can time and
  // reap the helper; the watchdog must not rely on being handed to pid 1.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path errPath = scratch_ / "stderr.txt";
  pid_t agentPid = -1;
  {
    StderrToFile capture(errPath);
    char* argv[] = {const_cast<char*>(VOG_COMMITTER_TEST_PEER), const_cast<char*>("agent"),
                    const_cast<char*>("busy"), nullptr};
    ASSERT_EQ(::posix_spawn(&agentPid, VOG_COMMITTER_TEST_PEER, nullptr, nullptr, argv, environ), 0);
  }
  // Wait for the helper, busy in a long computation without pipe traffic
  // (two sanitized programs to start: on a busy machine that takes a while).
  pid_t helperPid = -1;
  for (int i = 0; i < 3000 && helperPid < 0; ++i) {
    std::this_thread::sleep_for(20ms);
    std::sscanf(report().c_str(), "helper pid %d", &helperPid);
  }
  ASSERT_GT(helperPid, 0) << report();

  ::kill(agentPid, SIGKILL);
  ASSERT_EQ(::waitpid(agentPid, nullptr, 0), agentPid);
  const auto gone = std::chrono::steady_clock::now();
  const std::string exitLine =
      fmt::format("parent process {} died (getppid returned {}; exiting", agentPid, ::getpid());
  std::optional<std::chrono::steady_clock::duration> noticed;
  bool ended = false;
  int status = 0;
  while (std::chrono::steady_clock::now() - gone < 10s) {
    if (!noticed && test::readText(errPath).find(exitLine) != std::string::npos) {
      noticed = std::chrono::steady_clock::now() - gone;
    }
    if (::waitpid(helperPid, &status, WNOHANG) == helperPid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto took = std::chrono::steady_clock::now() - gone;
  if (!ended) {
    ::kill(helperPid, SIGKILL);
    ::waitpid(helperPid, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended);
  // The helper decides at once; the sanitizer build then takes its time to
  // tear down a process on a loaded machine, so the end gets more room.
  EXPECT_TRUE(!noticed || *noticed < 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(*noticed).count();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(report().find("busy ended"), std::string::npos);
  const std::string err = test::readText(errPath);
  EXPECT_NE(err.find(exitLine), std::string::npos) << err;
  if (!noticed) {
    // The line and the end came within one look: the end was the notice.
    EXPECT_LT(took, 1s);
  }
}

// ---- Permission commands, on copies of the program in a scratch folder.

struct PermissionReply {
  std::int32_t pid = 0;
  bool success = false;
  std::optional<std::string> domain;
  std::int32_t code = 0;
  std::optional<std::string> description;
};

Result<PermissionReply> readPermissionReply(BufferedInputStream& is, bool withPid) {
  PermissionReply r;
  if (withPid) {
    auto pid = IntegerIO::readInt32(is);
    if (!pid) return fail(pid.error());
    r.pid = *pid;
  }
  auto ok = BooleanIO::read(is);
  if (!ok) return fail(ok.error());
  auto domain = StringIO::read(is);
  if (!domain) return fail(domain.error());
  auto code = IntegerIO::readInt32(is);
  if (!code) return fail(code.error());
  auto description = StringIO::read(is);
  if (!description) return fail(description.error());
  r.success = *ok;
  r.domain = *domain;
  r.code = *code;
  r.description = *description;
  return r;
}

std::string fileCapability(const fs::path& p) {
  cap_t caps = ::cap_get_file(p.c_str());
  if (caps == nullptr) return "";
  char* text = ::cap_to_text(caps, nullptr);
  std::string s = text ? text : "";
  ::cap_free(text);
  ::cap_free(caps);
  return s;
}

// The access ACL as short text with numeric ids, entries joined by commas.
std::string aclText(const fs::path& p) {
  acl_t acl = ::acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "";
  char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string s = text ? text : "";
  ::acl_free(text);
  ::acl_free(acl);
  return s;
}

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the permission commands need root";
    ::signal(SIGPIPE, SIG_IGN);
    fs::permissions(scratch_.path(), fs::perms(0755));
    for (const char* name : {"a", "b"}) {
      const fs::path dir = scratch_ / name;
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms(0755));
      fs::copy_file(VOG_COMMITTER_PATH, dir / "vogcommitter");
      fs::permissions(dir / "vogcommitter", fs::perms(0755));
    }
    fs::create_symlink(copy("a"), scratch_ / "link");
  }
  fs::path copy(const char* name) const { return scratch_ / name / "vogcommitter"; }

  static struct stat statOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }

  test::ScratchDir scratch_;
};

TEST_F(PermissionsTest, SetPermissionsGivesTheReadCapabilityToTheInvokingUserOnly) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Run as root on behalf of another user, as sudo records it.
  ::setenv("SUDO_UID", std::to_string(nobody->pw_uid).c_str(), 1);
  // Three runs at once (each waits 2 seconds after replying): its own
  // path, another copy of the program, and a link to its own path.
  HelperProcess own, other, viaLink;
  VOG_ASSERT_OK(own.launch(copy("a"), {"setpermissions", copy("a")}));
  VOG_ASSERT_OK(other.launch(copy("a"), {"setpermissions", copy("b")}));
  VOG_ASSERT_OK(viaLink.launch(copy("a"), {"setpermissions", (scratch_ / "link").string()}));
  ::unsetenv("SUDO_UID");

  auto replyOf = [](HelperProcess& p) {
    BufferedInputStream is(std::make_unique<FDInputStream>(p.outputFD(), "setpermissions"));
    return readPermissionReply(is, true);
  };
  auto ownReply = replyOf(own);
  ASSERT_TRUE(ownReply.has_value()) << ownReply.error().description();
  EXPECT_EQ(ownReply->pid, own.pid());  // the caller can tell who answered
  EXPECT_TRUE(ownReply->success) << ownReply->description.value_or("");
  EXPECT_FALSE(ownReply->domain.has_value());
  EXPECT_EQ(ownReply->code, 0);
  EXPECT_FALSE(ownReply->description.has_value());

  for (HelperProcess* p : {&other, &viaLink}) {
    auto reply = replyOf(*p);
    VOG_ASSERT_OK(reply);
    EXPECT_FALSE(reply->success);
    EXPECT_EQ(reply->domain, "VogCommitterErrorDomain");
    EXPECT_NE(reply->description.value_or("").find("is not the executable of this program"), std::string::npos);
  }
  for (HelperProcess* p : {&own, &other, &viaLink}) EXPECT_TRUE(p->hasExited(30s));

  const struct stat st = statOf(copy("a"));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  // The group bits show the ACL's mask; the group itself has no rights.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(aclText(copy("a")), fmt::format("user::rwx,user:{}:r-x,group::---,mask::r-x,other::---", nobody->pw_uid));
  EXPECT_EQ(fileCapability(copy("a")), "cap_dac_read_search=ep");
  const std::string getcap = test::runCommand("getcap " + test::shellQuoted(copy("a").string()) + " 2>/dev/null");
  if (!getcap.empty()) {
    EXPECT_NE(getcap.find("cap_dac_read_search=ep"), std::string::npos) << getcap;
  }

  // The copies it was not asked about are untouched.
  EXPECT_EQ(statOf(copy("b")).st_mode & 07777, 0755u);
  EXPECT_EQ(fileCapability(copy("b")), "");
  EXPECT_TRUE(S_ISLNK(statOf(scratch_ / "link").st_mode));
}

TEST_F(PermissionsTest, ClearPermissionsTakesTheCapabilityBackAndReturnsTheFileToTheUser) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // As "setpermissions" leaves it, plus a set-user-ID bit from older days.
  ASSERT_EQ(::chown(copy("a").c_str(), 0, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(copy("a").c_str(), 04750), 0);
  ASSERT_EQ(test::runCommand("setcap cap_dac_read_search+ep " + test::shellQuoted(copy("a").string()) + " && echo ok"),
            "ok\n");

  auto clear = [&](std::uint32_t uid) {
    HelperProcess p;
    VOG_EXPECT_OK(p.launch(copy("a"), {"clearpermissions", copy("a")}));
    BufferedOutputStream os(p.inputFD());
    BufferedInputStream is(std::make_unique<FDInputStream>(p.outputFD(), "clearpermissions"));
    EXPECT_TRUE(IntegerIO::writeUInt32(uid, os) && os.flush());
    auto reply = readPermissionReply(is, false);
    EXPECT_TRUE(IntegerIO::writeUInt32(0, os) && os.flush());  // the acknowledgement
    EXPECT_TRUE(p.hasExited(30s));
    return reply;
  };
  auto reply = clear(nobody->pw_uid);
  VOG_ASSERT_OK(reply);
  EXPECT_TRUE(reply->success) << reply->description.value_or("");
  struct stat st = statOf(copy("a"));
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);  // the group is kept
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(fileCapability(copy("a")), "");

  // Already owned by the given user: only the mode changes. (Not with a
  // set-user-ID bit here: the copy would then run as that user, not root.)
  ASSERT_EQ(::chmod(copy("a").c_str(), 0700), 0);
  reply = clear(nobody->pw_uid);
  VOG_ASSERT_OK(reply);
  EXPECT_TRUE(reply->success);
  st = statOf(copy("a"));
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Two throwaway accounts that share one primary group, removed again at the end.
class SharedGroupTest : public PermissionsTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) VOG_SKIP_FOR_MISSING_PEER("the shared-group test makes user accounts and needs root");
    PermissionsTest::SetUp();
    const std::string tag = std::to_string(::getpid());
    group_ = "vogtg" + tag;
    users_ = {"vogta" + tag, "vogtb" + tag};
    ASSERT_EQ(test::runCommand(fmt::format("groupadd {} && echo ok", group_)), "ok\n");
    for (const std::string& user : users_) {
      ASSERT_EQ(test::runCommand(
                    fmt::format("useradd -M -N -g {} -s /usr/sbin/nologin -d /nonexistent {} && echo ok", group_, user)),
                "ok\n");
    }
    const group* gr = ::getgrnam(group_.c_str());
    ASSERT_NE(gr, nullptr);
    gid_ = gr->gr_gid;
    for (const std::string& user : users_) {
      const passwd* pw = ::getpwnam(user.c_str());
      ASSERT_NE(pw, nullptr);
      uids_.push_back(pw->pw_uid);
    }
  }
  void TearDown() override {
    for (const std::string& user : users_) (void)test::runCommand(fmt::format("userdel {} 2>/dev/null", user));
    if (!group_.empty()) (void)test::runCommand(fmt::format("groupdel {} 2>/dev/null", group_));
  }

  // errno of exec'ing the file as the user, or 0 when it ran.
  int execErrnoAs(uid_t uid, const fs::path& file) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid) != 0) ::_exit(99);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(file.c_str(), file.c_str(), "no-such-command", static_cast<char*>(nullptr));
      ::_exit(errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code == 1 ? 0 : code;  // the program ends an unknown command with 1
  }

  // Whether the copy, run by the user, holds cap_dac_read_search: read from
  // its status while it waits after answering "setpermissions".
  std::optional<bool> holdsReadCapabilityAs(uid_t uid, const fs::path& file) const {
    HelperProcess p;
    if (!p.launch("/usr/bin/setpriv", {fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid_),
                                       "--clear-groups", file.string(), "setpermissions", "/nonexistent"}))
      return std::nullopt;
    BufferedInputStream is(std::make_unique<FDInputStream>(p.outputFD(), "setpermissions"));
    if (!readPermissionReply(is, true)) return std::nullopt;
    std::ifstream status(fmt::format("/proc/{}/status", p.pid()));
    std::string line;
    std::optional<bool> holds;
    while (std::getline(status, line)) {
      if (line.starts_with("CapPrm:")) holds = (std::stoull(line.substr(7), nullptr, 16) >> CAP_DAC_READ_SEARCH) & 1;
    }
    EXPECT_TRUE(p.hasExited(30s));
    return holds;
  }

  std::string group_;
  std::vector<std::string> users_;
  std::vector<uid_t> uids_;
  gid_t gid_ = 0;
};

TEST_F(SharedGroupTest, OnlyTheUserItWasSetUpForRunsItWithTheCapability) {
  const uid_t owner = uids_[0], other = uids_[1];
  ::setenv("SUDO_UID", std::to_string(owner).c_str(), 1);
  HelperProcess set;
  VOG_ASSERT_OK(set.launch(copy("a"), {"setpermissions", copy("a")}));
  ::unsetenv("SUDO_UID");
  BufferedInputStream is(std::make_unique<FDInputStream>(set.outputFD(), "setpermissions"));
  auto reply = readPermissionReply(is, true);
  ASSERT_TRUE(reply.has_value() && reply->success) << (reply ? reply->description.value_or("") : "no reply");
  EXPECT_TRUE(set.hasExited(30s));

  // The other member of the group cannot even run it; its user can, and keeps the capability.
  EXPECT_EQ(execErrnoAs(other, copy("a")), EACCES);
  EXPECT_EQ(execErrnoAs(owner, copy("a")), 0);
  EXPECT_EQ(holdsReadCapabilityAs(owner, copy("a")), true);

  // The file as older versions left it: the group's rights and the
  // capability. Whoever of a shared group runs it now runs without.
  ASSERT_EQ(test::runCommand(
                fmt::format("setfacl -b {0} && chmod 0750 {0} && echo ok", test::shellQuoted(copy("a").string()))),
            "ok\n");
  ASSERT_EQ(test::runCommand("setcap cap_dac_read_search+ep " + test::shellQuoted(copy("a").string()) + " && echo ok"),
            "ok\n");
  EXPECT_EQ(holdsReadCapabilityAs(other, copy("a")), false);
  EXPECT_EQ(holdsReadCapabilityAs(owner, copy("a")), false);

  // Taking the rights back leaves no named user behind.
  HelperProcess clear;
  VOG_ASSERT_OK(clear.launch(copy("a"), {"clearpermissions", copy("a")}));
  BufferedOutputStream os(clear.inputFD());
  BufferedInputStream cis(std::make_unique<FDInputStream>(clear.outputFD(), "clearpermissions"));
  ASSERT_TRUE(IntegerIO::writeUInt32(owner, os) && os.flush());
  auto cleared = readPermissionReply(cis, false);
  ASSERT_TRUE(IntegerIO::writeUInt32(0, os) && os.flush());
  ASSERT_TRUE(cleared.has_value() && cleared->success);
  EXPECT_TRUE(clear.hasExited(30s));
  EXPECT_EQ(aclText(copy("a")), "user::rwx,group::r-x,other::r-x");
}

TEST_F(PermissionsTest, WithoutRootBothCommandsFailClearlyAndChangeNothing) {
  // Our copy, run by an ordinary user.
  HelperProcess p;
  VOG_ASSERT_OK(p.launch("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", copy("a").string(),
                                              "setpermissions", copy("a").string()}));
  BufferedInputStream is(std::make_unique<FDInputStream>(p.outputFD(), "setpermissions"));
  auto reply = readPermissionReply(is, true);
  ASSERT_TRUE(reply.has_value()) << reply.error().description();
  EXPECT_FALSE(reply->success);
  EXPECT_EQ(reply->domain, "UnixErrorDomain");
  EXPECT_EQ(reply->code, EPERM);
  EXPECT_NE(reply->description.value_or("").find("only root"), std::string::npos) << reply->description.value_or("");
  EXPECT_TRUE(p.hasExited(30s));
  const struct stat st = statOf(copy("a"));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(fileCapability(copy("a")), "");
}

}  // namespace
}  // namespace vog
