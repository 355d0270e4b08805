// The Secret Service keychain against real peers: the session's gnome-keyring
// (under scripts/run-with-peers), secret-tool as the independent reader and
// writer, a second keyring daemon left locked, no bus at all, and a bus that
// never answers.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "groundwork/keychain/SecretServiceKeychain.h"
#include "support/PeerProcess.h"
#include "support/PeerTimeouts.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using namespace std::chrono_literals;
using test::runCommand;
using test::ScratchDir;
using test::shellQuoted;

std::string uniqueLabel(std::string_view base) {
  static std::atomic<int> counter{0};
  return fmt::format("{} {}-{}", base, getpid(), counter++);
}

// The script goes through a file, so its own quotes need no escaping for the outer shell. The
// stream is a temporary that closes at the end of its statement, which puts the text on disk
// before bash reads it. Standard output is returned; standard error stays in script.err in the
// same folder.
std::string runScript(const ScratchDir& dir, const std::string& script, int* status) {
  const auto path = dir / "script.sh";
  std::ofstream(path) << script;
  return runCommand("bash " + shellQuoted(path.string()) + " 2>" + shellQuoted((dir / "script.err").string()), status);
}

bool haveSecretService() { return std::getenv("VOG_SECRET_SERVICE") != nullptr; }
// A macro, so that the skip takes effect in the test body that uses it and not inside a helper.
#define REQUIRE_SECRET_SERVICE() \
  if (!haveSecretService()) VOG_SKIP_FOR_MISSING_PEER("needs the Secret Service: run under scripts/run-with-peers")

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Deleting an item that is not there succeeds, so labels whose creation failed need no special
    // care.
    for (const auto& [label, account] : created_) (void)keychain_.destroyItemForLabel(label, account);
  }
  // Called before the item is created, so that TearDown removes it even if the test stops halfway.
  // It returns the label so that naming and registering fit in one expression.
  std::string remember(std::string label, std::string account) {
    created_.emplace_back(label, account);
    return label;
  }
  SecretServiceKeychain keychain_;
  std::vector<std::pair<std::string, std::string>> created_;
};

TEST_F(SecretServiceKeychainTest, FindsWhatSecretToolStoredAndSecretToolFindsWhatWeStore) {
  REQUIRE_SECRET_SERVICE();
  const std::string label = remember(uniqueLabel("Vog Target"), "2F1C-UUID");
  int status = -1;
  // The doubled backslashes leave \303\251 for the shell's printf, which turns them into the bytes
  // c3 a9 expected below. The display name differs from the label attribute, so the lookup
  // succeeds only if it goes by the attribute.
  runCommand(fmt::format("printf 'pa ss\\303\\251' | secret-tool store --label={} label {} account 2F1C-UUID",
                         shellQuoted("Display " + label), shellQuoted(label)),
             &status);
  ASSERT_EQ(status, 0);
  auto item = keychain_.existingItemWithLabel(label, "2F1C-UUID");
  ASSERT_TRUE(item) << item.error().description();
  EXPECT_EQ(item->passwordData(), bytesFromString("pa ss\xc3\xa9"));

  // Updating replaces the secret of that very item: still one item, still
  // found by secret-tool, without the attributes we would add on creation.
  VOG_ASSERT_OK(keychain_.createOrUpdateItemWithLabel(label, "2F1C-UUID", std::string_view("new\nsecret")));
  // The line break inside the secret must come back unchanged, which shows that the value is
  // stored as bytes and not cut at the first line.
  EXPECT_EQ(runCommand(fmt::format("secret-tool lookup label {} account 2F1C-UUID", shellQuoted(label))),
            "new\nsecret");
  const std::string listing =
      runCommand(fmt::format("secret-tool search --all label {} account 2F1C-UUID 2>&1", shellQuoted(label)));
  // secret-tool heads every item it finds with its object path in brackets, so counting '[' counts
  // items. A second one would mean that the update had created a new item beside the old.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '['), 1) << listing;
  EXPECT_EQ(listing.find("attribute.service"), std::string::npos) << listing;

  // A new item carries label, account and service, and the label as its name.
  const std::string other = remember(uniqueLabel("Vog Encryption:bucket"), "C0FFEE");
  // The control bytes show that a secret need not be printable. The space after \x02 also ends the
  // escape, which would otherwise swallow the b of "bin".
  VOG_ASSERT_OK(keychain_.createOrUpdateItemWithLabel(other, "C0FFEE", bytesFromString("\x01\x02 bin")));
  EXPECT_EQ(runCommand(fmt::format("secret-tool lookup label {} account C0FFEE", shellQuoted(other))), "\x01\x02 bin");
  const std::string created =
      runCommand(fmt::format("secret-tool search label {} account C0FFEE 2>&1", shellQuoted(other)));
  // The closing line break makes the match cover the whole value, so a longer name that merely
  // begins with the label does not count.
  EXPECT_NE(created.find("label = " + other + "\n"), std::string::npos) << created;
  EXPECT_NE(created.find("attribute.service = " + other + "\n"), std::string::npos) << created;
}

TEST_F(SecretServiceKeychainTest, TheSameLabelUnderAnotherAccountIsMissing) {
  REQUIRE_SECRET_SERVICE();
  const std::string label = remember(uniqueLabel("Vog Target"), "U1");
  VOG_ASSERT_OK(keychain_.createOrUpdateItemWithLabel(label, "U1", std::string_view("s")));
  auto item = keychain_.existingItemWithLabel(label, "U2");
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().isErrorWithDomain("KeychainErrorDomain", -2));
}

// A second session bus whose keyring daemon was started with the wrong
// password: its login keyring, which holds one item, stays locked.
class LockedKeyring {
 public:
  // The script starts a bus and a first daemon whose password creates the login keyring, stores
  // one item, then replaces that daemon with one given a different password. Waiting for the old
  // daemon to give up its bus name matters, as the new one could not be told from it otherwise.
  // Literal braces are doubled for fmt, and both paths arrive already quoted for the shell.
  LockedKeyring() {
    const std::string script = fmt::format(R"sh(set -e
export HOME={0}/home XDG_RUNTIME_DIR={1}/run
export XDG_DATA_HOME={0}/home/.local/share XDG_CONFIG_HOME={0}/home/.config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 0700 "$XDG_RUNTIME_DIR"
unset DISPLAY
out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
bus=$(echo "$out" | sed -n 2p)
# On any failure stop what this script started.
trap 'kill ${{k:-}} $bus 2>/dev/null' EXIT
# "true" or "false" once the login keyring exists, empty before.
state() {{ gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/collection/login \
  --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null \
  | grep -o 'true\|false' || true; }}
owned() {{ gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; }}
gone() {{ for i in $(seq 100); do owned || return 0; sleep 0.05; done; return 1; }}
# Asking for the state before a daemon owns the name would start one by activation.
waitfor() {{ for i in $(seq 100); do if owned && [ "$(state)" = "$1" ]; then return 0; fi; sleep 0.05; done; return 1; }}
printf %s right | gnome-keyring-daemon --foreground --unlock --components=secrets >{0}/k1.log 2>&1 &
k=$!; waitfor false
printf %s stored-secret | secret-tool store --label=Locked label Locked account A
kill $k; wait $k || true; gone
printf %s wrong | gnome-keyring-daemon --foreground --unlock --components=secrets >{0}/k2.log 2>&1 &
k=$!; waitfor true
trap - EXIT
echo "$out"; echo $k
)sh",
                                           shellQuoted(dir_.path().string()), shellQuoted(runtime_.path().string()));
    int status = -1;
    // On success the script prints three lines: the bus address, the bus's process id and the
    // second daemon's process id. They must be read in that order.
    std::istringstream out(runScript(dir_, script, &status));
    std::getline(out, address_);
    std::string busPid, keyringPid;
    std::getline(out, busPid);
    std::getline(out, keyringPid);
    // A script that failed early prints nothing, so the ids keep their 0 and the destructor leaves
    // them alone.
    if (!busPid.empty()) busPid_ = std::atoi(busPid.c_str());
    if (!keyringPid.empty()) keyringPid_ = std::atoi(keyringPid.c_str());
    ready_ = status == 0 && busPid_ > 0 && keyringPid_ > 0;
    if (!ready_) {
      // The text is copied into errors_ so that the test can show why the setup failed after the
      // stream is gone.
      std::ifstream err(dir_ / "script.err");
      std::ostringstream text;
      text << err.rdbuf();
      errors_ = text.str();
    }
  }
  ~LockedKeyring() {
    // The check for a positive id is essential: kill with process id 0 would signal the test's
    // whole process group. The daemon goes first, while its bus is still there.
    if (keyringPid_ > 0) kill(keyringPid_, SIGTERM);
    if (busPid_ > 0) kill(busPid_, SIGTERM);
  }
  bool ready() const { return ready_; }
  const std::string& errors() const { return errors_; }
  const std::string& address() const { return address_; }

 private:
  // The folders are members declared before everything else, so they exist when the constructor
  // body runs the script and outlast the destructor body that signals both processes.
  ScratchDir dir_;
  // A Unix socket's path must fit in sun_path, 108 bytes on Linux, which a path deep inside an
  // ordinary scratch folder can exceed.
  ScratchDir runtime_{test::socketFolder()};  // the keyring's sockets
  std::string address_;
  pid_t busPid_ = 0;
  pid_t keyringPid_ = 0;
  bool ready_ = false;
  std::string errors_;
};

// Runs disabled tests of this program in a child process whose environment
// names another session bus (or none): the process's bus is fixed once used.
std::string runChildTests(const std::string& filter, const std::string& environment, int* status) {
  // /proc/self/exe leads to this very test binary. The child tests are named DISABLED_ so that a
  // normal run passes over them, hence the flag that enables them here. The environment text goes
  // to env unquoted, so callers quote their values themselves and may pass options such as -u
  // NAME.
  return runCommand(fmt::format("env {} {} --gtest_also_run_disabled_tests --gtest_filter={} 2>&1", environment,
                                shellQuoted(std::filesystem::read_symlink("/proc/self/exe").string()), filter),
                    status);
}

TEST(SecretServiceKeychainLockedChild, DISABLED_ALockedKeyringIsAnErrorAndNeverAMissingItem) {
  SecretServiceKeychain keychain(test::kPeerTimeout);
  // Account A exists and "not-there" does not, yet both must give the same answer: while the
  // keyring is locked, nobody can tell whether an item is missing.
  for (const char* account : {"A", "not-there"}) {
    auto item = keychain.existingItemWithLabel("Locked", account);
    ASSERT_FALSE(item) << account;
    EXPECT_EQ(item.error().domain(), "KeychainErrorDomain");
    // The code must not be -2, which callers take to mean that no such item exists.
    EXPECT_EQ(item.error().code(), -25308) << item.error().description();
    EXPECT_NE(item.error().description().find(fmt::format("label=Locked account={}", account)), std::string::npos);
    EXPECT_NE(item.error().description().find("locked"), std::string::npos) << item.error().description();
    EXPECT_EQ(item.error().description().find("stored-secret"), std::string::npos);
  }
  // Nothing is written beside or over a locked item, and nothing is claimed deleted.
  EXPECT_EQ(keychain.createOrUpdateItemWithLabel("Locked", "A", std::string_view("x")).error().code(), -25308);
  // Creation is refused even for an account that has no item, since a locked match might be
  // hidden.
  EXPECT_EQ(keychain.createOrUpdateItemWithLabel("Locked", "new", std::string_view("x")).error().code(), -25308);
  EXPECT_EQ(keychain.destroyItemForLabel("Locked", "A").error().code(), -25308);
  EXPECT_EQ(keychain.destroyItemForLabel("Locked", "not-there").error().code(), -25308);
  // gnome-keyring hides the attributes of locked items: no incomplete list.
  EXPECT_EQ(keychain.existingAccountNamesWithLabel("Locked").error().code(), -25308);
  // Even a label that was never used is an error here. An empty list would claim knowledge that a
  // locked keyring does not give.
  EXPECT_EQ(keychain.existingAccountNamesWithLabel("Nothing").error().code(), -25308);
}

TEST(SecretServiceKeychainLockedTest, ALockedKeyringIsAnErrorAndNeverAMissingItem) {
  REQUIRE_SECRET_SERVICE();
  LockedKeyring locked;
  // The script's own error output becomes the failure message, so a broken setup is not mistaken
  // for a wrong answer from the keychain.
  ASSERT_TRUE(locked.ready()) << locked.errors();
  int status = -1;
  const std::string out = runChildTests("SecretServiceKeychainLockedChild.*",
                                        "DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(locked.address()), &status);
  EXPECT_EQ(status, 0) << out;
  // A filter that matches no test also exits with 0, so the status alone is not enough; the output
  // must report one passed test.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(SecretServiceKeychainNoBusChild, DISABLED_LookupFailsAtOnce) {
  // The time-out is far above the 5 s allowed below. A lookup that waited for it to expire would
  // take 20 s and fail, so only an immediate error passes.
  SecretServiceKeychain keychain(20s);
  const auto start = std::chrono::steady_clock::now();
  auto item = keychain.existingItemWithLabel("Vog Target", "U");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().code(), -25291) << item.error().description();
  EXPECT_LT(elapsed, 5s);
  // Printed so that the parent, which sees nothing but the child's output, can check the full
  // wording.
  std::printf("CHILD-DESCRIPTION: %s\n", item.error().description().c_str());
}

TEST(SecretServiceKeychainNoBusTest, NoSessionBusFailsFast) {
  ScratchDir dir;
  int status = -1;
  // Removing the address alone would not be enough, because bus libraries fall back to a socket in
  // XDG_RUNTIME_DIR or to a launch through the display. An empty runtime folder and no DISPLAY
  // close both ways.
  const std::string out = runChildTests(
      "SecretServiceKeychainNoBusChild.*",
      "-u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR=" + shellQuoted(dir.path().string()), &status);
  EXPECT_EQ(status, 0) << out;
  // Finding this line proves both the wording and that the child test ran as far as its last
  // statement.
  EXPECT_NE(out.find("CHILD-DESCRIPTION: Error reading keychain item with label=Vog Target account=U: No keychain "
                     "is available."),
            std::string::npos)
      << out;
}

TEST(SecretServiceKeychainSilentBusChild, DISABLED_IsAnErrorWithinTheTimeOut) {
  SecretServiceKeychain keychain(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto item = keychain.existingItemWithLabel("Vog Target", "U");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().code(), -25291);
  // The code is the same as with no bus at all; only the text tells a silent bus from an absent
  // one, and it quotes the time-out of 300 ms.
  EXPECT_NE(item.error().description().find("did not answer within 300 ms"), std::string::npos)
      << item.error().description();
  // The lower bound shows that the lookup really waited instead of failing to connect. It sits 50
  // ms under the time-out to allow for clock granularity, and the upper bound leaves room for a
  // loaded machine.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(SecretServiceKeychainTimeoutTest, ABusThatNeverAnswersIsAnErrorWithinTheTimeOut) {
  // A socket that accepts connections into its backlog and never says a word.
  ScratchDir dir(test::socketFolder());
  const std::string path = (dir / "silent.sock").string();
  // With SOCK_CLOEXEC the child does not inherit the listening socket; it can reach it only
  // through the path, as any client would.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte from the initialisation above remains to end the
  // path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  int status = -1;
  const std::string out = runChildTests("SecretServiceKeychainSilentBusChild.*",
                                        "DBUS_SESSION_BUS_ADDRESS=" + shellQuoted("unix:path=" + path), &status);
  // Closed only after the child has finished. Without the listener the connection would be refused
  // at once, and the time-out would never come into play.
  close(fd);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// The lookup runs at the lowest priority beside a busy loop on the same CPU,
// so its short time-out passes on the wall clock long before it has had that
// much CPU; the item is still found.
TEST(SecretServiceKeychainStarvedChild, DISABLED_ALookupStarvedOfTheCPUStillFindsTheItem) {
  // The label comes from the parent, because uniqueLabel called here would use this process's id
  // and name an item that does not exist.
  const char* label = std::getenv("VOG_STARVED_LABEL");
  ASSERT_NE(label, nullptr);
  cpu_set_t one;
  CPU_ZERO(&one);
  // The pinning comes before the fork so that the busy process inherits it. On different CPUs the
  // two would not compete and the lookup would not be starved.
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const pid_t busy = fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    // The empty asm statement counts as a side effect, so the compiler may not drop the endless
    // loop. The forked process never leaves it and so never runs the rest of the test.
    for (;;) asm volatile("" ::: "memory");
  }
  // Only this thread and the threads it starts from now on (the bus's and
  // the time-out's) get the lowest priority; the busy loop keeps the normal one.
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 19), 0);
  SecretServiceKeychain keychain(200ms);
  const auto start = std::chrono::steady_clock::now();
  auto item = keychain.existingItemWithLabel(label, "A");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The busy process is stopped and reaped before any assertion, since a failed ASSERT would
  // return and leave it spinning on the CPU.
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  ASSERT_TRUE(item) << item.error().description();
  EXPECT_EQ(std::string(item->passwordData().begin(), item->passwordData().end()), "starved-secret");
  std::printf("CHILD-ELAPSED-MS: %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST(SecretServiceKeychainStarvedTest, TheTimeOutCountsOnlyTimeTheProcessCouldRun) {
  REQUIRE_SECRET_SERVICE();
  const std::string label = uniqueLabel("Starved");
  SecretServiceKeychain keychain;
  // The item is stored by the parent at normal priority with the default time-out, so that only
  // the child's lookup is starved.
  VOG_ASSERT_OK(keychain.createOrUpdateItemWithLabel(label, "A", std::string_view("starved-secret")));
  int status = -1;
  // The child keeps this process's bus address and gains one variable, so it looks in the same
  // keyring where the item was just stored.
  const std::string out =
      runChildTests("SecretServiceKeychainStarvedChild.*", "VOG_STARVED_LABEL=" + shellQuoted(label), &status);
  VOG_EXPECT_OK(keychain.destroyItemForLabel(label, "A"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace vog
