/*
 * Checks how the agent finds paths, processes and its D-Bus peer, against real system state rather
 * than fakes. Copies of sleep under scratch paths stand in for running programs, EnvVar redirects
 * the XDG and HOME folders for one scope, and a private bus connection plays the agent that owns
 * the name. Environment variables are process-wide, so the code that changes them also puts them
 * back.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "groundwork/settings/AgentApp.h"
#include "groundwork/shared/AgentService.h"
#include "groundwork/shared/ExePath.h"
#include "groundwork/shared/Process.h"
#include "groundwork/settings/UserDefaults.h"
#include "groundwork/shared/UserLibrary.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

extern char** environ;

namespace vog {
namespace {

using test::ScratchDir;

// Starts a copy of sleep under the given path; the caller kills it by pid.
pid_t startSleeper(const std::filesystem::path& exe) {
  // A copy rather than a link, so that /proc/<pid>/exe names this path and the process can be
  // found by it.
  std::filesystem::copy_file("/bin/sleep", exe);
  std::string path = exe.string();
  // Sleeps 30 seconds, so a child that a failed assertion leaves behind ends by itself.
  char arg1[] = "30";
  char* argv[] = {path.data(), arg1, nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so any nonzero result is a failure.
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  // Wait until the exec has happened, so /proc shows the new executable.
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    // Polls up to 200 times at 10 ms, about 2 seconds, and gives the pid back even if the link
    // never matched. The comparison is textual, so exe must be absolute and free of symbolic
    // links.
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) break;
    usleep(10000);
  }
  return pid;
}

// Kills and also reaps the child, so that no zombie with this pid is left when the caller looks
// for the process again.
void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Sets an environment variable for the life of the object and then restores it. Declare it after
// anything its value depends on, such as a scratch folder, so that it is undone first.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // Copied into a string, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the object; the callers pass literals.
  const char* name_;
  // Empty when the variable was unset, which the destructor restores with unsetenv rather than
  // with an empty value.
  std::optional<std::string> old_;
};

TEST(UserLibraryTest, PathsFollowTheEnvironment) {
  {
    EnvVar data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(UserLibrary::vogUserLibraryPath(), "/srv/data/Vog");
    EXPECT_EQ(UserLibrary::vogCachePath(), "/srv/data/Vog/Cache.noindex");
  }
  // A relative XDG_DATA_HOME is ignored, so the path falls back to .local/share under HOME.
  EnvVar relative("XDG_DATA_HOME", "relative/path");
  EnvVar home("HOME", "/home/someone");
  EXPECT_EQ(UserLibrary::vogCachePath(), "/home/someone/.local/share/Vog/Cache.noindex");
  EXPECT_EQ(UserLibrary("/x").path(), "/x");
}

// A function of its own, because EXPECT_FATAL_FAILURE runs its statement outside the test body,
// and a fatal failure returns from the function it happens in.
void skipForAMissingPeer() { VOG_SKIP_FOR_MISSING_PEER("no such peer"); }

// Under CI (any non-empty value but "false" or "0") a missing test peer
// fails the test; elsewhere it skips.
TEST(PeerRequirementTest, MissingPeerFailsUnderCI) {
  const char* old = std::getenv("CI");
  // Copied before the loop, because the setenv calls may invalidate the pointer.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const struct {
    const char* value;  // nullptr: unset
    bool fails;
  } cases[] = {{"true", true}, {"1", true},      {"yes", true},   {"TRUE", true}, {"on", true},
               {nullptr, false}, {"", false},   {"false", false}, {"0", false}, {"False", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("CI=") + c.value : std::string("CI unset"));
    if (c.value)
      ::setenv("CI", c.value, 1);
    else
      ::unsetenv("CI");
    EXPECT_EQ(test::missingPeersFail(), c.fails);
  }
  ::setenv("CI", "1", 1);
  // Passes only if the call produces exactly one fatal failure containing this text. CI has to be
  // set at this point, since the loop ended with the value "False", which would skip instead.
  EXPECT_FATAL_FAILURE(skipForAMissingPeer(), "test peer missing (CI is set, so this fails): no such peer");
  if (saved)
    ::setenv("CI", saved->c_str(), 1);
  else
    ::unsetenv("CI");
}

TEST(ProcessTest, ExecutablePathFailureIsAnError) {
  // The missing link's errno is carried through as the error code.
  auto missing = ExePath::exePathFromLink("/nonexistent/vog/exe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isErrorWithDomain(kUnixErrorDomain, ENOENT));
}

TEST(ProcessTest, FindsProcessesByExactPathAndName) {
  // The test binary itself is a process known to be running. The variants below, with a slash
  // added or in upper case, show that the path is compared exactly.
  std::string me = ExePath::exePath().value();
  ASSERT_TRUE(me.starts_with("/"));
  EXPECT_TRUE(Process::isProcessRunningWithExecutablePath(me));
  EXPECT_FALSE(Process::isProcessRunningWithExecutablePath(me + "/"));
  std::string upper = me;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Process::isProcessRunningWithExecutablePath(upper));

  // Finding no process is a successful result with the value -1, and killing none is a success
  // with the value false. Neither is an error.
  auto none = Process::pidOfProcessRunningWithBundleIdentifier("vog-no-such-process-name");
  VOG_ASSERT_OK(none);
  EXPECT_EQ(*none, -1);
  auto notKilled = Process::killProcessWithBundleIdentifier("vog-no-such-process-name");
  VOG_ASSERT_OK(notKilled);
  EXPECT_FALSE(*notKilled);

  ScratchDir dir;
  // Our pid in the name keeps parallel test runs from finding each other's sleeper.
  std::string name = "vogsleeper" + std::to_string(getpid());
  pid_t pid = startSleeper(dir / name);
  ASSERT_GT(pid, 0);
  auto found = Process::pidOfProcessRunningWithBundleIdentifier(name);
  VOG_ASSERT_OK(found);
  EXPECT_EQ(*found, pid);
  auto killed = Process::killProcessWithBundleIdentifier(name);
  VOG_ASSERT_OK(killed);
  EXPECT_TRUE(*killed);
  int status = 0;
  // The sleeper is our child, so it remains for us to reap, and its wait status proves that
  // SIGKILL ended it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(Process::descriptionForResultCode(-600), "No eligible process with specified process serial number.");
  EXPECT_EQ(Process::descriptionForResultCode(12345), "Unknown error");
}

TEST(AgentAppTest, InstanceAndBusNames) {
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(AgentApp::currentInstanceName(), std::string("VogAgent-") + pw->pw_name);
  // Characters other than letters and digits in the instance name become "_" and two hex digits:
  // "-" is 0x2D, giving "_2D". The underscore is escaped too, as "_5F", so it cannot be confused
  // with the start of an escape.
  EXPECT_EQ(AgentApp::busName("VogAgent-someone"), "org.vog.VogAgent_2Dsomeone");
  EXPECT_EQ(AgentApp::busName("VogAgent-a.b_c@d"), "org.vog.VogAgent_2Da_2Eb_5Fc_40d");
  GError* error = nullptr;
  EXPECT_TRUE(g_dbus_is_name(AgentApp::busName().c_str()));
  EXPECT_TRUE(g_variant_is_object_path(std::string(AgentService::kObjectPath).c_str()));
  EXPECT_TRUE(g_dbus_is_interface_name(std::string(AgentService::kInterfaceName).c_str()));
  (void)error;
}

TEST(AgentAppTest, MainApplicationIsFoundByItsConfiguredPath) {
  ScratchDir dir;
  // Has to come before standardUserDefaults(), which keeps the path it was first opened with.
  EnvVar config("XDG_CONFIG_HOME", (dir / "config").string());
  UserDefaults& defaults = UserDefaults::standardUserDefaults();
  // Without this check, the setString below could write into settings outside the scratch folder.
  if (!defaults.path().starts_with(dir.path().string())) {
    GTEST_SKIP() << "the standard user defaults were opened elsewhere before this test";
  }
  auto paths = AgentApp::mainApplicationPaths();
  ASSERT_EQ(paths.size(), 1u);
  std::string exe = ExePath::exePath().value();
  // With nothing configured, the only candidate is "Vog" in the folder of the running executable.
  EXPECT_EQ(paths[0], exe.substr(0, exe.rfind('/')) + "/Vog");

  std::string app = (dir / "Vog").string();
  VOG_ASSERT_OK(defaults.setString(app, "MainApplicationPath"));
  EXPECT_EQ(AgentApp::mainApplicationPaths().front(), app);
  // Configured but not started yet, so a path in the settings alone does not count as running.
  EXPECT_FALSE(AgentApp::myBackupAppIsRunning());
  pid_t pid = startSleeper(app);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(AgentApp::myBackupAppIsRunning());
  stop(pid);
  EXPECT_FALSE(AgentApp::myBackupAppIsRunning());
}

TEST(AgentAppTest, ConnectionOnlyWhileTheNameIsOwned) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) VOG_SKIP_FOR_MISSING_PEER("no session bus (runs under scripts/run-with-peers)");
  EXPECT_EQ(AgentApp::connection(), nullptr);

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(address, nullptr);
  // A private connection, not the shared one from g_bus_get_sync, so it can be closed here without
  // affecting other users of the bus. The message bus flag makes GDBus send the Hello call that
  // the bus requires first.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_NE(bus, nullptr);
  std::string name = AgentApp::busName();
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);

  // With the name now owned, the same call that gave nullptr above gives a proxy.
  auto proxy = AgentApp::connection();
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->busName(), name);
  EXPECT_EQ(proxy->objectPath(), AgentService::kObjectPath);
  EXPECT_EQ(proxy->interfaceName(), AgentService::kInterfaceName);

  // Closing the connection makes the bus release the name.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace
}  // namespace vog
