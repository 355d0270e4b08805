// The destination registry over scratch folders: reading the folder, reload
// notifications in their order, the writers with the keychain, and the
// inotify watch delivering through a dispatcher.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/TargetFactory.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/shared/Log.h"
#include "support/PeerTimeouts.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScratchDir;

// The number becomes eight upper-case hex digits, so 10 gives
// 0000000A-0000-4000-8000-000000000000. Because of the leading zeros, text order is number order.
std::string uuidN(int n) { return fmt::format("{:08X}-0000-4000-8000-000000000000", n); }

// Two targets with the same number and hours are built from equal values. The hours allow a change
// to the schedule while UUID and URL stay as they are, which a reload must report as an update.
Target numberedTarget(int n, std::uint32_t hours = 1) {
  return Target(uuidN(n), *EndpointURL::createWithString(fmt::format("https://AK@h{}.example/bucket", n)),
                TargetSchedule(3, hours, 0, 0, 24, false, 0, 0), false);
}

// Writes the file without going through a TargetFactory, as another program would, so the registry
// has to discover the change by refresh() or by its watch.
void writeTargetFile(const fs::path& path, const Target& target) {
  VOG_ASSERT_OK(target.toPlist().writeXMLToFile(path.string(), getuid(), getgid()));
}

std::vector<std::string> uuidsOf(const std::vector<Target>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.targetUUID());
  return out;
}

// The sink is a plain function and therefore keeps its lines in globals. The lock is needed
// because a log line may come from a thread other than the test's.
std::mutex gLogMutex;
std::vector<std::string> gLogLines;
void collectLine(const std::string& line) {
  std::lock_guard lock(gLogMutex);
  gLogLines.push_back(line);
}
bool logged(std::string_view text) {
  std::lock_guard lock(gLogMutex);
  for (const auto& line : gLogLines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Records what it hears, and the list the registry answered at that moment.
class RecordingListener : public TargetFactoryChangeListener {
 public:
  explicit RecordingListener(TargetFactory& factory) : factory_(factory) { factory_.addChangeListener(*this); }
  ~RecordingListener() override { factory_.removeChangeListener(*this); }
  void targetFactoryTargetWasAdded(const Target& t) override { record("added " + t.targetUUID()); }
  void targetFactoryTargetWasUpdatedFrom(const Target& a, const Target& b) override {
    EXPECT_EQ(a.targetUUID(), b.targetUUID());
    // An update between equal records would be a false report, so each one is checked here for all
    // tests.
    EXPECT_FALSE(a == b);
    record("updated " + a.targetUUID());
  }
  void targetFactoryTargetWasDeleted(const Target& t) override { record("deleted " + t.targetUUID()); }
  // Empties the list while returning it, so each call gives just the events since the previous
  // one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // Gets one entry per event and is not emptied by take().
  std::vector<std::vector<std::string>> listsSeen;

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    // Asks the factory for its list from inside the notification. The registry must therefore
    // accept reads while it is telling its listeners.
    listsSeen.push_back(uuidsOf(factory_.sortedTargets()));
  }
  TargetFactory& factory_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class TargetFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir / "targets";
    fs::create_directories(folder);
    // The keychains that targets and factory obtain are built from this member, and the tests look
    // into it to see which secrets are left.
    KeychainFactory::setKeychainMakerForTesting([this] { return std::make_unique<InMemoryKeychain>(keychain); });
    setLogSinkForTesting(collectLine);
    setLogLevel(LOG_LEVEL_DEBUG);
    std::lock_guard lock(gLogMutex);
    // The lines are global and would otherwise still hold those of the test before.
    gLogLines.clear();
  }
  void TearDown() override {
    setLogSinkForTesting(nullptr);
    setLogLevel(LOG_LEVEL_INFO);
    KeychainFactory::setKeychainMakerForTesting(nullptr);
  }
  ScratchDir dir;
  fs::path folder;
  InMemoryKeychain keychain;
};

TEST_F(TargetFactoryTest, MissingFolderIsAnEmptyList) {
  // Without a latency as second argument these tests trigger reloads themselves, through refresh()
  // or the writers.
  TargetFactory factory((dir / "nothing" / "targets").string(), std::nullopt);
  EXPECT_TRUE(factory.sortedTargets().empty());
  // A folder that does not exist yet is a normal state and must not be logged as a failure.
  EXPECT_FALSE(logged("failed to load targets"));
}

TEST_F(TargetFactoryTest, ReadsEveryFileWhateverItsNameAndSkipsBadOnes) {
  writeTargetFile(folder / (uuidN(3) + ".target"), numberedTarget(3));
  // Target 1 sits in other.plist and target 2 in a file without an extension. A record's identity
  // comes from its contents, not from its file name.
  writeTargetFile(folder / "other.plist", numberedTarget(1));
  writeTargetFile(folder / "noextension", numberedTarget(2));
  std::ofstream(folder / "junk") << "some other text";
  // A directory among the files is logged and passed over in the same way as unreadable text.
  fs::create_directory(folder / "subfolder");
  TargetFactory factory(folder.string(), std::nullopt);
  EXPECT_EQ(uuidsOf(factory.sortedTargets()), (std::vector<std::string>{uuidN(1), uuidN(2), uuidN(3)}));
  EXPECT_TRUE(logged("failed to parse target file junk: error parsing "));
  EXPECT_TRUE(logged("failed to parse target file subfolder: "));
  EXPECT_TRUE(logged(fmt::format("loaded target {} from {}", uuidN(1), (folder / "other.plist").string())));
  ASSERT_TRUE(factory.targetWithUUID(uuidN(2)).has_value());
  EXPECT_FALSE(factory.targetWithUUID(uuidN(9)).has_value());
}

TEST_F(TargetFactoryTest, ReloadReportsDeletionsAndUpdatesBeforeAdditions) {
  writeTargetFile(folder / "1", numberedTarget(1));
  writeTargetFile(folder / "2", numberedTarget(2));
  writeTargetFile(folder / "3", numberedTarget(3));
  TargetFactory factory(folder.string(), std::nullopt);
  RecordingListener listener(factory);

  // Nothing changed, or a file rewritten with the same contents: nobody is told.
  factory.refresh();
  // The rewrite touches the file but not the record, so the comparison of records must find no
  // change.
  writeTargetFile(folder / "2", numberedTarget(2));
  factory.refresh();
  EXPECT_TRUE(listener.take().empty());

  // Between the two reloads target 1 goes, 4 and 0 come, 3 changes its hours from 1 to 6 and 2
  // stays the same. That makes four events.
  fs::remove(folder / "1");
  writeTargetFile(folder / "4", numberedTarget(4));
  writeTargetFile(folder / "3", numberedTarget(3, 6));  // only the schedule changes
  writeTargetFile(folder / "0", numberedTarget(0));
  factory.refresh();
  auto events = listener.take();
  ASSERT_EQ(events.size(), 4u);
  // The order within each pair is left open, so the two halves are compared as sets. Just the
  // border between them is fixed.
  std::set<std::string> firstTwo(events.begin(), events.begin() + 2);
  std::set<std::string> lastTwo(events.begin() + 2, events.end());
  EXPECT_EQ(firstTwo, (std::set<std::string>{"deleted " + uuidN(1), "updated " + uuidN(3)}));
  EXPECT_EQ(lastTwo, (std::set<std::string>{"added " + uuidN(0), "added " + uuidN(4)}));
  // Listeners already see the new list.
  std::vector<std::string> newList{uuidN(0), uuidN(2), uuidN(3), uuidN(4)};
  for (const auto& seen : listener.listsSeen) EXPECT_EQ(seen, newList);
  // The new list is 0, 2, 3, 4, so index 2 is the changed target 3.
  EXPECT_EQ(factory.sortedTargets()[2].targetSchedule().numberOfHours(), 6u);
}

TEST_F(TargetFactoryTest, FailedReloadKeepsTheListAndTellsNobody) {
  writeTargetFile(folder / "1", numberedTarget(1));
  TargetFactory factory(folder.string(), std::nullopt);
  RecordingListener listener(factory);
  fs::remove_all(folder);
  // A file in the folder's place makes reading fail. Simply removing the folder would count as an
  // empty list and report a deletion.
  std::ofstream(folder) << "now a file";
  factory.refresh();
  EXPECT_EQ(uuidsOf(factory.sortedTargets()), std::vector<std::string>{uuidN(1)});
  EXPECT_TRUE(listener.take().empty());
  EXPECT_TRUE(logged("error reloading targets from files: "));

  // A new registry has no earlier list to keep, so the same failure leaves it empty and is logged
  // with a different message.
  TargetFactory second(folder.string(), std::nullopt);
  EXPECT_TRUE(second.sortedTargets().empty());
  EXPECT_TRUE(logged("failed to load targets: "));
}

TEST_F(TargetFactoryTest, WritersSaveReplaceAndDelete) {
  // None of these folders exist yet; the first save has to create them.
  fs::path nested = dir / "lib" / "config" / "targets";
  TargetFactory factory(nested.string(), std::nullopt);
  RecordingListener listener(factory);

  Target first = numberedTarget(1);
  VOG_ASSERT_OK(factory.saveTarget(first));
  EXPECT_TRUE(fs::exists(nested / (uuidN(1) + ".target")));
  // The listener hears of the save without a call to refresh() by the test.
  EXPECT_EQ(listener.take(), std::vector<std::string>{"added " + uuidN(1)});
  EXPECT_TRUE(logged(fmt::format("writing XML data for target {} to {}", uuidN(1), (nested / (uuidN(1) + ".target")).string())));

  Target changed = numberedTarget(1, 12);
  VOG_ASSERT_OK(factory.saveTarget(changed));
  EXPECT_EQ(listener.take(), std::vector<std::string>{"updated " + uuidN(1)});

  // Replacing with the same UUID still removes the old secrets.
  VOG_ASSERT_OK(first.setSecret("s", {}));
  VOG_ASSERT_OK(first.setPassphrase("p", {}));
  Target replacement = numberedTarget(1, 2);
  replacement.setBudgetGB(5);
  VOG_ASSERT_OK(factory.replaceTarget(changed, replacement));
  EXPECT_FALSE(keychain.entryForTesting("Vog Target", uuidN(1)).has_value());
  EXPECT_FALSE(keychain.entryForTesting("Vog Passphrase", uuidN(1)).has_value());
  EXPECT_EQ(factory.sortedTargets().at(0).budgetGB(), 5u);
  EXPECT_EQ(listener.take(), std::vector<std::string>{"updated " + uuidN(1)});

  // A record whose UUID could name another file is never written.
  Target bad("../escape", *EndpointURL::createWithString("https://h/b"), TargetSchedule(), false);
  auto refused = factory.saveTarget(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().isErrorWithDomain("TargetFactoryErrorDomain", -1));
  EXPECT_FALSE(fs::exists(dir / "lib" / "config" / "escape.target"));

  VOG_ASSERT_OK(factory.saveTarget(numberedTarget(2)));
  VOG_ASSERT_OK(numberedTarget(2).setSecret("two", {}));
  // Drops the event of the save so that the next take() shows deletions alone.
  listener.take();
  VOG_ASSERT_OK(factory.deleteAllTargets());
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"deleted " + uuidN(1), "deleted " + uuidN(2)}));
  EXPECT_FALSE(keychain.entryForTesting("Vog Target", uuidN(2)).has_value());
  EXPECT_TRUE(factory.sortedTargets().empty());

  // Deleting a record without its file fails and keeps its secret.
  VOG_ASSERT_OK(numberedTarget(3).setSecret("three", {}));
  // Target 3 was never saved. The secret must outlive the failed deletion, so that a record which
  // could not be removed does not lose its access.
  EXPECT_FALSE(factory.deleteTarget(numberedTarget(3)).has_value());
  EXPECT_TRUE(keychain.entryForTesting("Vog Target", uuidN(3)).has_value());
  // With no targets left the call still succeeds.
  VOG_EXPECT_OK(factory.deleteAllTargets());
}

// Runs dispatched work when the test asks for it, on the test's thread.
class QueueDispatcher : public TargetFactoryDispatcher {
 public:
  void dispatch(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ++dispatched_;
    cv_.notify_all();
  }
  // Runs every queued item once at least one arrived; false on time-out.
  bool runNext(std::chrono::milliseconds timeout = test::kPeerTimeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return false;
    // The queue is emptied and the lock released before the work runs, so that the work itself, or
    // the watch meanwhile, can dispatch more without blocking. Such new items wait for the next
    // call.
    auto work = std::move(queue_);
    queue_.clear();
    lock.unlock();
    for (auto& w : work) w();
    return true;
  }
  // Counts items handed in, not items run, and is not reset, so tests compare two readings.
  int dispatched() {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int dispatched_ = 0;
};

TEST_F(TargetFactoryTest, WatchFollowsTheFolderFromItsCreation) {
  // Neither this folder nor its two parents exist when the factory starts, so the watch has to
  // notice their creation.
  fs::path targets = dir / "lib" / "config" / "targets";
  TargetFactory factory(targets.string(), 50ms);
  RecordingListener listener(factory);
  QueueDispatcher dispatcher;
  factory.setDispatcher(&dispatcher);

  fs::create_directories(targets);
  writeTargetFile(targets / "a", numberedTarget(1));
  ASSERT_TRUE(dispatcher.runNext());
  // The folder's appearance and the file may come as one report or two.
  for (const auto end = std::chrono::steady_clock::now() + test::kPeerTimeout;
       factory.sortedTargets().empty() && std::chrono::steady_clock::now() < end;)
    dispatcher.runNext(200ms);
  EXPECT_EQ(uuidsOf(factory.sortedTargets()), std::vector<std::string>{uuidN(1)});
  // Exactly one event, even if the folder and the file arrived as separate reports.
  EXPECT_EQ(listener.take(), std::vector<std::string>{"added " + uuidN(1)});

  fs::remove(targets / "a");
  ASSERT_TRUE(dispatcher.runNext());
  EXPECT_EQ(listener.take(), std::vector<std::string>{"deleted " + uuidN(1)});

  // The folder goes away and comes back: the watch follows it.
  fs::remove_all(dir / "lib" / "config");
  // The result is ignored: whether a report comes within this half second does not matter for what
  // follows.
  dispatcher.runNext(500ms);
  fs::create_directories(targets);
  writeTargetFile(targets / "b", numberedTarget(2));
  for (const auto end = std::chrono::steady_clock::now() + test::kPeerTimeout;
       factory.sortedTargets().empty() && std::chrono::steady_clock::now() < end;)
    dispatcher.runNext(200ms);
  EXPECT_EQ(uuidsOf(factory.sortedTargets()), std::vector<std::string>{uuidN(2)});
  // The dispatcher is declared after the factory and is destroyed before it, so it has to be
  // unbound while both still exist.
  factory.setDispatcher(nullptr);
}

TEST_F(TargetFactoryTest, WatchCoalescesBurstsAndHoldsChangesUntilADispatcherIsBound) {
  TargetFactory factory(folder.string(), 300ms);
  RecordingListener listener(factory);
  // No dispatcher yet: the change is held...
  writeTargetFile(folder / "1", numberedTarget(1));
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(factory.sortedTargets().empty());
  // ...and delivered once one is bound.
  QueueDispatcher dispatcher;
  factory.setDispatcher(&dispatcher);
  ASSERT_TRUE(dispatcher.runNext());
  EXPECT_EQ(listener.take(), std::vector<std::string>{"added " + uuidN(1)});

  // A burst of 40 writes over about 600 ms is reported a few times, not 40.
  int before = dispatcher.dispatched();
  auto start = std::chrono::steady_clock::now();
  // Writes targets 2 to 41, which makes 41 together with the first one. The pause of 15 ms is far
  // below the latency of 300 ms, so many writes fall into each report.
  for (int i = 2; i < 42; ++i) {
    writeTargetFile(folder / std::to_string(i), numberedTarget(i));
    std::this_thread::sleep_for(15ms);
  }
  std::this_thread::sleep_for(400ms);
  // The last report may come late on a loaded machine: it is awaited.
  const auto end = std::chrono::steady_clock::now() + test::kPeerTimeout;
  // The work happens in the condition. The loop goes on while reports keep arriving, and also
  // while targets are missing and the deadline has not passed.
  while (dispatcher.runNext(10ms) || (factory.sortedTargets().size() < 41 && std::chrono::steady_clock::now() < end)) {
  }
  int reports = dispatcher.dispatched() - before;
  // At most one report per latency (a loaded machine stretches the burst).
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(reports, 1);
  // The allowance of 2 covers the intervals cut off at both ends. For 1050 ms the limit is 1050 /
  // 300 + 2 = 5 in whole numbers.
  EXPECT_LE(reports, elapsed.count() / 300 + 2) << "over " << elapsed.count() << " ms";
  EXPECT_LT(reports, 20);
  EXPECT_EQ(factory.sortedTargets().size(), 41u);
  factory.setDispatcher(nullptr);
}

TEST_F(TargetFactoryTest, SharedRegistryUsesTheUserLibrary) {
  // The variable and the file have to be in place before sharedTargetFactory() is called below,
  // because the test does not ask the shared registry to reload.
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  fs::create_directories(dir / "data" / "Vog" / "config" / "targets");
  writeTargetFile(dir / "data" / "Vog" / "config" / "targets" / (uuidN(5) + ".target"), numberedTarget(5));
  EXPECT_EQ(TargetFactory::targetsDir(), (dir / "data" / "Vog" / "config" / "targets").string());
  TargetFactory& shared = TargetFactory::sharedTargetFactory();
  EXPECT_EQ(&shared, &TargetFactory::sharedTargetFactory());
  EXPECT_EQ(uuidsOf(shared.sortedTargets()), std::vector<std::string>{uuidN(5)});
}

}  // namespace
}  // namespace vog
