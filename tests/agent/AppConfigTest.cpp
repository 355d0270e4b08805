// The settings file: what a load takes and what it rewrites (legacy keys),
// what the file looks like to an independent reader (python3 plistlib),
// which changes reach observers and the disk, and reloads after changes made
// by another process in the watched folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "agent/AgentTestSupport.h"
#include "agent/AppConfig.h"
#include "groundwork/shared/Log.h"
#include "repository/StorageTestSupport.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// Keeps the announced keys in order, repeats included, so comparing the whole vector catches a
// missing, an extra and a doubled announcement alike. Each key is copied out of the string_view
// and doesn't depend on it after the call.
class Recorder : public AppConfigObserver {
 public:
  void appConfigValueDidChange(AppConfig&, std::string_view key) override { keys.emplace_back(key); }
  std::vector<std::string> keys;
};

// The body goes into the root dict unescaped, so it must be well-formed key and value elements.
std::string plistWith(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>" +
         body + "</dict></plist>\n";
}

// The file as python3's plistlib reads it: "key=value" per entry, in file order.
std::string readWithPlistlib(const fs::path& path) {
  int status = -1;
  // The values are printed with %r, so the text also shows each entry's plist type: an integer
  // gives 250, a real 20160.0, a boolean True, a string its quotes. print ends the text with a
  // newline, which an exact comparison has to include.
  const std::string out = test::runCommand(
      fmt::format("python3 -c 'import plistlib,sys;d=plistlib.load(open(sys.argv[1],\"rb\"));"
                  "print(\";\".join(\"%s=%r\"%(k,v) for k,v in d.items()))' {}",
                  test::shellQuoted(path.string())),
      &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// Each test gets a fixture object of its own, and with it a fresh scratch library and settings
// path. The log level lies outside the config object, so it is saved before and restored after
// each test; otherwise a level set during one test could carry over to the next.
class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::agentApp();
    savedLevel_ = currentLogLevel();
    // An ofstream creates no folders: without this, write() would fail silently, as it doesn't
    // check the stream.
    fs::create_directories(path_.parent_path());
  }
  void TearDown() override { setLogLevel(static_cast<std::uint32_t>(savedLevel_)); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it.
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  test::ScratchLibrary library_;  // the registry of destinations it may consult is empty
  // Built from library_, which therefore has to be declared before it.
  fs::path path_ = library_.path() / "Vog" / "config" / "app_config.plist";
  std::int32_t savedLevel_ = -1;
};

TEST_F(AppConfigTest, LegacyKeysAreTakenAndTheFileIsRewrittenWithTheCurrentKeysInOrder) {
  write(plistWith("<key>LogLevel</key><integer>5</integer>"
                  "<key>CommitTrimIntervalMinutes</key><real>20160</real>"
                  "<key>ThrottleKBPS</key><integer>250</integer>"
                  "<key>emailSubject</key><string>Nightly backups</string>"
                  "<key>computerUUIDsByTargetUUID</key><dict><key>T1</key><string>C1</string></dict>"));
  AppConfig config(path_.string());
  // Nothing is set or saved after this call, so the rewritten file compared below is the work of
  // the load itself.
  VOG_ASSERT_OK(config.loadWithCreateNew(false));
  EXPECT_EQ(config.bcLogLevel(), 5);
  EXPECT_EQ(config.commitTrimIntervalSeconds(), 20160.0);  // taken over, not multiplied
  EXPECT_EQ(config.throttleKBPS(), 250);
  EXPECT_EQ(config.computerUUIDForTargetUUID("T1"), "C1");
  EXPECT_EQ(config.computerUUIDForTargetUUID("T2"), std::nullopt);

  // The whole file is compared, including the settings the input didn't have, which appear with
  // their defaults. Adding, reordering or retyping a saved setting means changing this text.
  EXPECT_EQ(readWithPlistlib(path_),
            "appConfigVersion=4;isNew=True;computerUUIDsByTargetUUID={'T1': 'C1'};logLevel=5;"
            "commitTrimIntervalSeconds=20160.0;selectedThrottleIndex=0;throttleKBPS=250;"
            "showHiddenFilesInFileSelectionDialog=False;uploadInParallel=False;thinBackups=False;"
            "growlOnSuccessfulBackup=True;statusItemVisible=True;agentChecksForAppUpdates=False;"
            "preventSleepDuringBackup=False;minimumPackUtilizationPercentage=40;runAsRoot=False;"
            "pauseOnBattery=False;emailEnabled=False;emailErrorsOnly=False;emailFromAddress='';"
            "emailToAddress='';emailSubject='Nightly backups';emailSMTPHostname='';emailSMTPPort=25;"
            "emailUseTLS=False;emailAuthenticationType=0;emailUsername='';useSpecificWirelessNetworks=False\n");
}

TEST_F(AppConfigTest, AReloadChangesOnlyWhatTheFileSetsAndAnnouncesOnlyRealChanges) {
  AppConfig config(path_.string());
  VOG_ASSERT_OK(config.loadWithCreateNew(true));
  EXPECT_EQ(config.bcLogLevel(), LOG_LEVEL_INFO);
  config.setThrottleKBPS(300);
  // Left out of the file written below, to show that a reload keeps the value of an absent key.
  config.setEmailSMTPHostname("smtp.example.org");
  Recorder recorder;
  config.addObserver(recorder);

  // The throttle is repeated with the 300 already held, so only statusItemVisible, true until now,
  // may be announced.
  write(plistWith("<key>statusItemVisible</key><false/><key>throttleKBPS</key><integer>300</integer>"));
  // Called directly, so this test needs neither the folder watch nor the main loop.
  config.pathChanged();
  EXPECT_EQ(recorder.keys, std::vector<std::string>{"statusItemVisible"});
  EXPECT_FALSE(config.statusItemVisible());
  EXPECT_EQ(config.throttleKBPS(), 300);
  EXPECT_EQ(config.emailSMTPHostname(), "smtp.example.org");

  // Setting a value it already has writes nothing (the file stays as the other process left it).
  const auto before = fs::last_write_time(path_);
  // With the file gone, an unwanted save shows by its mere existence, whatever the resolution of
  // file times.
  fs::remove(path_);
  config.setThrottleKBPS(300);
  config.setStatusItemVisible(false);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(recorder.keys.size(), 1u);
  // A real change writes the whole file at once.
  config.setPauseOnBattery(true);
  ASSERT_TRUE(fs::exists(path_));
  // Not strictly greater, as two writes close together can get the same file time.
  EXPECT_GE(fs::last_write_time(path_), before);
  EXPECT_NE(readWithPlistlib(path_).find("pauseOnBattery=True"), std::string::npos);
  // The recorder is declared after the config and so destroyed first; it must not stay registered.
  config.removeObserver(recorder);
}

TEST_F(AppConfigTest, MissingUnparsableAndOldComputerUUIDFiles) {
  AppConfig config(path_.string());
  auto missing = config.loadWithCreateNew(false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error("AppConfigErrorDomain", -1, path_.string() + " not found"));

  write(plistWith("<key>throttleKBPS</key><integer>7</integer>"));
  // Loads a 7 that the failed load below must leave in place.
  VOG_ASSERT_OK(config.loadWithCreateNew(false));
  write("<plist><dict><key>throttleKBPS</key>");
  auto broken = config.loadWithCreateNew(false);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().isErrorWithDomain("AppConfigErrorDomain", -1));
  // Only the beginning is compared; the rest depends on the parser's own wording.
  EXPECT_TRUE(broken.error().description().starts_with("error parsing " + path_.string() + ": "));
  EXPECT_EQ(config.throttleKBPS(), 7);

  // An old single computer UUID with no destination configured: the map
  // stays empty and the file is not rewritten.
  const std::string old = plistWith("<key>localComputerUUID</key><string>C-OLD</string>");
  write(old);
  VOG_ASSERT_OK(config.loadWithCreateNew(false));
  EXPECT_TRUE(config.computerUUIDsByTargetUUID().empty());
  std::ifstream in(path_);
  // Compared byte for byte, since a rewrite with the same meaning would count as a change too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
}

TEST_F(AppConfigTest, ChangesByAnotherProcessInTheFolderOrItsDestinationsAreReloaded) {
  AppConfig config(path_.string());
  VOG_ASSERT_OK(config.loadWithCreateNew(true));
  VOG_ASSERT_OK(config.monitorForChanges());
  Recorder recorder;
  config.addObserver(recorder);
  test::runLoopFor(std::chrono::milliseconds(1500));  // our own save is past
  // Drops whatever the wait brought in, so that the exact comparison below sees only the other
  // process's change.
  recorder.keys.clear();

  int status = -1;
  test::runCommand(fmt::format("python3 -c 'import plistlib,sys;d=plistlib.load(open(sys.argv[1],\"rb\"));"
                               "d[\"thinBackups\"]=True;plistlib.dump(d,open(sys.argv[1],\"wb\"))' {}",
                               test::shellQuoted(path_.string())),
                   &status);
  ASSERT_EQ(status, 0);
  // pathChanged() isn't called here: the new value has to arrive through the watch while the loop
  // runs.
  EXPECT_TRUE(test::runLoopUntil([&] { return config.thinBackups(); }, std::chrono::seconds(5)));
  EXPECT_EQ(recorder.keys, std::vector<std::string>{"thinBackups"});

  // A destination file below "config" also makes it read the settings again.
  std::ofstream(path_, std::ios::trunc) << plistWith("<key>thinBackups</key><false/>");  // same inode, quiet watch
  test::runLoopFor(std::chrono::milliseconds(1500));
  fs::create_directories(path_.parent_path() / "targets");
  // Gives the loop time to notice the new folder before a file appears in it.
  test::runLoopFor(std::chrono::milliseconds(1200));
  std::ofstream(path_.parent_path() / "targets" / "x.target") << "x";
  // The false comes from the settings file written earlier; the destination file holds just "x"
  // and only prompts the reload.
  EXPECT_TRUE(test::runLoopUntil([&] { return !config.thinBackups(); }, std::chrono::seconds(5)));
  config.removeObserver(recorder);
}

}  // namespace
}  // namespace vog
