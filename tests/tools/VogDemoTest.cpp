// The demo program (vogdemo) as a person sees it on a terminal: run on a
// pseudo-terminal of a given width against the local-folder double, with a
// file that the test keeps open for writing and one it holds with a lease.
// Its summary says why an unchanged file is read again and names it, counts
// a file read again whose data had changed as changed, and the wait for a
// held file shows its reason and path whole at 80 and at 132 columns.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/RereadReason.h"
#include "repository/StorageTestSupport.h"
#include "support/EveryFileReadAgain.h"
#include "support/LocalTargetConnection.h"
#include "support/Provisioner.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDemoPassword = "demo test password";
constexpr const char* kDemoComputer = "0DE30DE3-1111-2222-3333-444444444444";
constexpr const char* kDemoEndpoint = "http://127.0.0.1/vogbackups";

// What a run printed, and its exit status.
struct DemoRun {
  std::string output;
  int status = -1;
};

// The lines a terminal shows for the output: a carriage return starts the
// line over (the progress bar redraws itself so), and "erase to the end of
// the line" is dropped.
std::vector<std::string> screenLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's own line end
    if (const auto cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
    for (std::size_t at; (at = line.find("\033[K")) != std::string::npos;) line.erase(at, 3);
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

class VogDemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useInMemoryKeychain();
    fs::create_directories(destination.path());
    test::LocalTargetConnection::installAsConnectionMaker(std::make_shared<test::LocalRemoteFS>(destination.path()));
    target = test::makeTarget(kDemoEndpoint, test::kTargetUUID);
    const auto ready = test::Provisioner(target, kDemoComputer).prepareDestination("secret", kDemoPassword);
    ASSERT_TRUE(ready.has_value()) << ready.error().description();
    // A lease-break signal reaches the holder: this process.
    previousSigio = ::signal(SIGIO, SIG_IGN);
  }
  void TearDown() override {
    ::signal(SIGIO, previousSigio);
    test::LocalTargetConnection::uninstallConnectionMaker();
  }

  void addFolder(const fs::path& path) {
    test::Provisioner::FolderSpec spec;
    spec.localPath = path.string();
    const auto bucket = test::Provisioner(target, kDemoComputer).createFolder(spec, kDemoPassword);
    ASSERT_TRUE(bucket.has_value()) << bucket.error().description();
    folderUUID = bucket->bucketUUID().value_or("");
  }

  // Runs the demo on a terminal `columns` wide; onOutput sees all it
  // printed so far after every read.
  DemoRun run(unsigned short columns, const std::function<void(const std::string&)>& onOutput = {}) {
    ::setenv("VOG_DEMO_TEST_PASSWORD", kDemoPassword, 1);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = columns;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      ::execl(VOG_DEMO_PATH, VOG_DEMO_PATH, "--endpoint", kDemoEndpoint, "--target-uuid", test::kTargetUUID,
              "--computer-uuid", kDemoComputer, "--local", destination.path().c_str(), "--password-env",
              "VOG_DEMO_TEST_PASSWORD", "--log", (scratch.path() / "demo.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    DemoRun result;
    EXPECT_GT(pid, 0) << std::strerror(errno);
    if (pid <= 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO: the demo and its terminal are gone
      result.output.append(buffer, static_cast<std::size_t>(n));
      if (onOutput) onOutput(result.output);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the demo did not end:\n" << result.output;
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  test::ScratchLibrary library;
  test::ScratchDir scratch;
  test::ScratchDir destination;
  test::ScratchDir source;
  Target target = test::makeTarget(kDemoEndpoint);
  sighandler_t previousSigio = SIG_DFL;
  std::string folderUUID;  // of the last folder added
};

// A folder whose head names a commit the destination does not hold and
// nothing else names (a hex digit changed at rest): once the waits for a
// listing that shows it late are over, the demo backs the folder up from
// the backup this computer made last, its summary counts the folder as
// backed up and names the head replaced as a warning; it exits 0.
TEST_F(VogDemoTest, AHeadWhoseCommitCannotBeReadIsAWarningOfAFolderBackedUp) {
  const fs::path root = source.path() / "Docs";
  test::writeFile(root / "a.txt", "a");
  addFolder(root);
  const DemoRun first = run(132);
  ASSERT_EQ(first.status, 0) << first.output;
  const fs::path head =
      destination.path() / "vogbackups" / kDemoComputer / "bucketdata" / folderUUID / "refs" / "heads" / "master";
  ASSERT_TRUE(fs::exists(head));
  test::writeFile(head, std::string(40, 'a') + "Y");
  test::writeFile(root / "b.txt", "b");

  const DemoRun repaired = run(132);
  EXPECT_EQ(repaired.status, 0) << repaired.output;
  const auto lines = screenLines(repaired.output);
  auto shows = [&](const std::string& text) { return std::ranges::find(lines, text) != lines.end(); };
  EXPECT_TRUE(shows("  folders:      1 backed up, 0 failed")) << repaired.output;
  const auto warning = std::ranges::find_if(lines, [&](const std::string& line) {
    return line.starts_with("  warning:      folder ") &&
           line.find(fmt::format("names commit {}, which the destination does not hold and which neither this "
                                 "computer's record nor the folder's reflog names",
                                 std::string(40, 'a'))) != std::string::npos &&
           line.find("this backup went on from the backup of the folder this computer made last") !=
               std::string::npos;
  });
  EXPECT_NE(warning, lines.end()) << repaired.output;
}

TEST_F(VogDemoTest, TheSummaryNamesWhyAFileIsReadAgainAndAHeldFilesWaitShowsWholeAtAnyWidth) {
  // Only the file kept open for writing is read again where the times tell.
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(source.path());
  // A long folder name, so that the held file's path does not fit beside
  // the progress bar even at 132 columns.
  const fs::path root = source.path() / "a folder whose name is long enough to fill a wide line";
  const fs::path db = root / "data.db";
  const fs::path held = root / "held.txt";
  test::writeFile(db, std::string(100'000, 'd'));
  test::writeFile(held, "held");
  test::writeFile(root / "other.txt", "other");
  addFolder(root);
  // Settled before the first backup, so that only what the test does makes
  // a file be read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));

  // Another program keeps the database open for writing throughout.
  const int writer = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const DemoRun first = run(132);
  EXPECT_EQ(first.status, 0) << first.output;
  const DemoRun second = run(132);
  EXPECT_EQ(second.status, 0) << second.output;
  const auto lines = screenLines(second.output);
  auto shows = [&](const std::vector<std::string>& shown, const std::string& text) {
    return std::ranges::find(shown, text) != shown.end();
  };
  EXPECT_TRUE(shows(lines, "                1 unchanged, read again (open for writing or mapped by another program)"))
      << second.output;
  EXPECT_TRUE(shows(lines, "                  " + db.string() + " (open for writing or mapped by another program)"))
      << second.output;

  for (const unsigned short columns : {80, 132}) {
    SCOPED_TRACE(fmt::format("{} columns", columns));
    test::writeFile(held, fmt::format("changed for {} columns", columns));
    const int lease = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lease, 0);
    ASSERT_EQ(::fcntl(lease, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
    // Let go once the demo says it waits (or says anything of the file).
    bool letGo = false;
    const DemoRun waited = run(columns, [&](const std::string& output) {
      if (!letGo &&
          (output.find("another program") != std::string::npos || output.find("Waiting for") != std::string::npos)) {
        ::fcntl(lease, F_SETLEASE, F_UNLCK);
        letGo = true;
      }
    });
    ::close(lease);
    EXPECT_EQ(waited.status, 0) << waited.output;
    const auto shown = screenLines(waited.output);
    const auto wait = std::ranges::find_if(shown, [&](const std::string& line) {
      return line.starts_with("In use by another program, waiting up to ") && line.ends_with(" s: " + held.string());
    });
    EXPECT_NE(wait, shown.end()) << waited.output;
    // The bar's line never runs past the terminal's width, or the
    // terminal would wrap it and every redraw would leave a line behind.
    for (std::size_t start = 0; (start = waited.output.find("\r\033[K", start)) != std::string::npos; ++start) {
      const std::size_t end = waited.output.find_first_of("\r\n", start + 1);
      const std::size_t width = (end == std::string::npos ? waited.output.size() : end) - start - 4;
      EXPECT_LT(width, columns) << waited.output.substr(start + 4, width);
    }
  }
  ::close(writer);
}

// On tmpfs every backup reads every file, as unchanged files read again
// when their size and times are those of their last backup. A file changed
// through a mapping whose pages were mapped writable at once moves no time:
// read, its data is new, and the summary counts it as changed; only the
// file whose data was the same is "unchanged, read again".
TEST_F(VogDemoTest, AFileWhoseDataChangedWithoutItsTimesIsCountedAsChangedNotAsReadAgain) {
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  const fs::path root = shm.path() / "mapped";
  const fs::path db = root / "data.db";
  const std::size_t size = 64 * 1024;
  test::writeFile(db, std::string(size, 'd'));
  test::writeFile(root / "other.txt", "other");
  addFolder(root);
  // Settled before the first backup, so that tmpfs is why they are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  const DemoRun first = run(132);
  EXPECT_EQ(first.status, 0) << first.output;

  ASSERT_NO_FATAL_FAILURE(test::overwriteThroughWritableMapping(db, 'e'));

  const DemoRun second = run(132);
  EXPECT_EQ(second.status, 0) << second.output;
  const auto lines = screenLines(second.output);
  auto shows = [&](const std::string& text) { return std::ranges::find(lines, text) != lines.end(); };
  const std::string why(RereadReason::phrase(RereadReason::kTimesMissWrites, WriterVisibility::Cause::kTmpfs));
  EXPECT_TRUE(shows("  files:        1 new or changed, backed up")) << second.output;
  EXPECT_TRUE(shows("                1 unchanged, read again (" + why + ")")) << second.output;
  EXPECT_TRUE(shows("                  " + (root / "other.txt").string() + " (" + why + ")")) << second.output;
  EXPECT_FALSE(shows("                  " + db.string() + " (" + why + ")")) << second.output;
}

}  // namespace
}  // namespace vog
