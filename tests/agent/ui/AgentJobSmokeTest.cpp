// SIGTERM while the agent runs a real backup (moto_server as the
// destination, the Secret Service of a private session): the agent stops
// the job, the helper program ends with it, and the lock is free again,
// also when the helper does not answer (stopped with SIGSTOP).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent/ui/AgentUITestSession.h"
#include "agent/ui/AgentUITestSupport.h"
#include "groundwork/s3/S3Service.h"
#include "support/Provisioner.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

constexpr const char* kTarget = "4FC26C80-AD8E-4A52-9B6E-7D9F1A3B5C63";
constexpr const char* kComputer = "5AD37D91-BE9F-4B63-8C7F-8EA02B4C6D74";

// The pids of running helper programs whose parent is `parent`.
std::vector<pid_t> helpersOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe.filename() != "vogcommitter") continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Whether nobody holds the agent's lock; the probe lets it go again, so
// that the next agent can take it.
bool lockIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(AgentJobSmokeTest, SIGTERMDuringABackupEndsTheHelperAndFreesTheLockWithinTheBound) {
  test::qtApp();
  test::ScratchDir scratch;
  for (const char* dir : {"home", "data/Vog/config", "config", "source", "moto"}) {
    std::filesystem::create_directories(scratch / dir);
  }
  // The keyring's sockets: a short path, however long TMPDIR is.
  test::ScratchDir runtime(test::socketFolder());
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  std::string why;
  auto session = test::DesktopSession::start(
      true, why, true, {{"HOME", (scratch / "home").string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}});
  if (!session) {
    VOG_SKIP_FOR_MISSING_PEER(why);
  }
  test::PeerOptions motoOptions;
  motoOptions.argv = {"python3", (test::supportDir() / "moto_s3_server.py").string(), "-H", "127.0.0.1", "-p",
                      "{port}"};
  motoOptions.workingDirectory = scratch / "moto";
  motoOptions.stderrFile = scratch / "moto" / "stderr.txt";
  auto moto = test::PeerProcess::startOnFreePort(motoOptions);
  if (!moto) {
    VOG_SKIP_FOR_MISSING_PEER("moto_server did not start: " + moto.error().description());
  }

  // Provision as the main application would, into this session's keyring.
  setenv("DBUS_SESSION_BUS_ADDRESS", session->busAddress.c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  const std::string s3Bucket = "agentjob";
  Target target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", (*moto)->port(), s3Bucket), kTarget);
  test::Provisioner provisioner(target, kComputer);
  VOG_ASSERT_OK(provisioner.writeTargetRecord());
  VOG_ASSERT_OK(provisioner.storeTargetSecret("secret"));
  auto s3 = target.s3();
  VOG_ASSERT_OK(s3);
  VOG_ASSERT_OK((*s3)->createS3Bucket(s3Bucket, std::nullopt, nullptr));
  VOG_ASSERT_OK(provisioner.storeEncryptionPassword("agent job password"));
  VOG_ASSERT_OK(provisioner.ensureSalt());
  // Enough data that the job is still running when the signal comes.
  {
    std::mt19937_64 random(7);
    for (int file = 0; file < 4; ++file) {
      std::ofstream out(scratch / "source" / fmt::format("data{}.bin", file), std::ios::binary);
      std::vector<std::uint64_t> block(1 << 17);
      for (int i = 0; i < 64; ++i) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
  }
  test::Provisioner::FolderSpec spec;
  spec.localPath = (scratch / "source").string();
  VOG_ASSERT_OK(provisioner.createFolder(spec, "agent job password"));
  std::ofstream(scratch / "data/Vog/config/app_config.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>appConfigVersion</key><integer>4</integer>\n"
         "<key>computerUUIDsByTargetUUID</key><dict><key>"
      << kTarget << "</key><string>" << kComputer
      << "</string></dict>\n<key>logLevel</key><integer>3</integer>\n"
         "<key>statusItemVisible</key><true/>\n</dict>\n</plist>\n";

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  auto set = [&](const char* key, const std::string& value) { env.insert(key, QString::fromStdString(value)); };
  set("DBUS_SESSION_BUS_ADDRESS", session->busAddress);
  set("DISPLAY", session->display);
  set("HOME", (scratch / "home").string());
  set("XDG_DATA_HOME", (scratch / "data").string());
  set("XDG_CONFIG_HOME", (scratch / "config").string());
  set("XDG_RUNTIME_DIR", runtime.path().string());
  set("VOG_REACHABILITY_HOST", "localhost");
  set("ASAN_OPTIONS", "detect_leaks=0");
  env.remove("QT_QPA_PLATFORM");
  // First a helper that answers the stop; then (the interrupted backup
  // resumes at launch) one stopped with SIGSTOP, which never answers: the
  // agent waits 10 seconds for it, ends it, and is gone within about 12.
  for (const bool stopHelper : {false, true}) {
    SCOPED_TRACE(stopHelper ? "stopped helper" : "answering helper");
    QProcess agent;
    agent.setProcessEnvironment(env);
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    agent.start(VOG_AGENT_PATH, {});
    ASSERT_TRUE(agent.waitForStarted(10000));
    const pid_t agentPid = static_cast<pid_t>(agent.processId());

    // The scheduler starts the destination at once; wait for its helper.
    std::vector<pid_t> helpers;
    ASSERT_TRUE(test::spinUntil([&] {
      helpers = helpersOf(agentPid);
      return !helpers.empty();
    }, 60000)) << "no helper started";
    if (stopHelper) {
      for (pid_t helper : helpers) kill(helper, SIGSTOP);
    }

    const auto signalled = std::chrono::steady_clock::now();
    kill(agentPid, SIGTERM);
    // The agent and its helper run at the lowest priority: on a busy machine
    // their end may take long; the bound is checked below where one holds.
    const bool ended = test::spinUntil([&] { return agent.state() == QProcess::NotRunning; }, 120000);
    if (!ended) {
      for (pid_t helper : helpers) kill(helper, SIGKILL);
      agent.kill();
      agent.waitForFinished(5000);
    }
    ASSERT_TRUE(ended);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    if (stopHelper) {
      // 10 seconds' wait, the helper ended at once, the process's own end
      // (a sanitizer build on a busy machine takes a few seconds for it).
      EXPECT_LT(took, std::chrono::seconds(20))
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    for (pid_t helper : helpers) {
      EXPECT_TRUE(test::spinUntil([&] { return kill(helper, 0) != 0; })) << "helper " << helper << " still runs";
    }
    EXPECT_TRUE(lockIsFree((scratch / "data/Vog/Agent.lck").string()));
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace vog
