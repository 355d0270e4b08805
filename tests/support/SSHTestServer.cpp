#include "support/SSHTestServer.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/sftp/SFTPServer.h"

namespace vog::test {
namespace {

constexpr const char* kSSHD = "/usr/sbin/sshd";

bool keygen(const std::filesystem::path& path, const std::string& passphrase) {
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".pub");
  int status = 0;
  runCommand(fmt::format("ssh-keygen -q -t ed25519 -N {} -f {} </dev/null 2>&1", test::shellQuoted(passphrase),
                         test::shellQuoted(path.string())),
             &status);
  return status == 0;
}

// Every process below pid, nearest first: sshd starts each session in a
// session (and process group) of its own, so the group of the listener does
// not hold them.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parents.emplace_back(static_cast<pid_t>(std::stoi(name)), ppid);
  }
  std::vector<pid_t> found = {root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (auto [pid, ppid] : parents) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// A value for sshd's configuration, whatever it holds: in double quotes, a
// backslash and a double quote escaped (sshd's own rule for a quoted word).
std::string sshdQuoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A path for a keyword that expands "%" tokens (AuthorizedKeysFile).
std::string sshdTokensQuoted(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return sshdQuoted(out);
}

// The lines that make the subsystem a module of tests/support. sshd hands a
// subsystem's command to the user's shell, and Debian 12's joins the words it
// read without their quotes, so no path may be in it: the module's folder
// and its arguments reach it in its environment, which sshd sets from
// SetEnv's quoted words as they are.
std::string subsystemLines(const SSHTestServer::Options& options) {
  if (options.sftpSubsystemModule.empty()) return "Subsystem sftp internal-sftp\n";
  nlohmann::json args = options.sftpSubsystemArgs;
  return fmt::format("SetEnv {} {}\nSubsystem sftp {} -m {} --args-from-environment\n",
                     sshdQuoted("PYTHONPATH=" + supportDir().string()),
                     sshdQuoted("VOG_SUBSYSTEM_ARGS=" + args.dump()), stdlibPython3(), options.sftpSubsystemModule);
}

}  // namespace

std::unique_ptr<SSHTestServer> SSHTestServer::start(const Options& options, std::string* skipReason) {
  if (::access(kSSHD, X_OK) != 0) {
    *skipReason = "sshd is not installed (openssh-server)";
    return nullptr;
  }
  std::unique_ptr<SSHTestServer> server(new SSHTestServer());
  const auto& dir = server->dir_.path();
  const passwd* pw = getpwuid(getuid());
  if (pw != nullptr) server->user_ = pw->pw_name;
  // sshd starts a subsystem other than its own through the login shell.
  const std::string shell = pw != nullptr && pw->pw_shell != nullptr ? pw->pw_shell : "";
  if (!options.sftpSubsystemModule.empty() && (shell.ends_with("/nologin") || shell.ends_with("/false"))) {
    *skipReason = "sshd starts an SFTP subsystem through the login shell, and this user's (" + shell +
                  ") runs no command";
    return nullptr;
  }
  // sshd's privilege separation wants this folder; it exists on a machine
  // that runs the system's sshd.
  ::mkdir("/run/sshd", 0755);
  std::filesystem::create_directories(dir / "data");
  if (!keygen(dir / "host_key", "") || !keygen(dir / "user_key", options.userKeyPassphrase)) {
    *skipReason = "ssh-keygen failed (openssh-client)";
    return nullptr;
  }
  std::filesystem::copy_file(dir / "user_key.pub", dir / "authorized_keys");
  std::ofstream(dir / "sshd_config") << fmt::format(
      "ListenAddress 127.0.0.1\n"
      "HostKey {0}\n"
      "PidFile {3}\n"
      "AuthorizedKeysFile {4}\n"
      "{2}"
      "StrictModes no\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "UsePAM no\n"
      "PermitRootLogin prohibit-password\n"
      "MaxStartups 100\n"
      "LogLevel ERROR\n"
      "{1}",
      sshdQuoted((dir / "host_key").string()),
      options.maxSessions > 0 ? fmt::format("MaxSessions {}\n", options.maxSessions) : "", subsystemLines(options),
      sshdQuoted((dir / "sshd.pid").string()), sshdTokensQuoted((dir / "authorized_keys").string()));
  PeerOptions peer;
  const std::string keeper = (supportDir() / "peer_keeper.py").string();
  peer.argv = {stdlibPython3(), keeper, kSSHD, "-D", "-e", "-f", (dir / "sshd_config").string(), "-o", "Port={port}"};
  peer.workingDirectory = dir;
  peer.stderrFile = dir / "sshd.log";
  auto started = PeerProcess::startOnFreePort(peer);
  if (!started) {
    std::ifstream log(dir / "sshd.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    *skipReason = "sshd did not start: " + started.error().localizedDescription() + " " + text;
    return nullptr;
  }
  server->peer_ = std::move(*started);
  // Ports are reused: an earlier server of this program may have had this
  // one, and its host key is pinned for it in the user library. This server
  // is new, so no pin there can be its own.
  if (auto pin = SFTPServer::fingerprintPathForHost("127.0.0.1", server->port())) {
    std::error_code ignored;
    std::filesystem::remove(*pin, ignored);
  }
  return server;
}

std::string SSHTestServer::endpoint() const {
  return fmt::format("sftp://{}@127.0.0.1:{}{}", user_, port(), urlPath(dataDir().string()));
}

std::string SSHTestServer::hostKeyFingerprint() const {
  std::string out = runCommand("ssh-keygen -l -E sha256 -f " + shellQuoted((dir_.path() / "host_key.pub").string()));
  // "256 SHA256:xxxx comment (ED25519)"
  std::size_t start = out.find("SHA256:");
  if (start == std::string::npos) return "";
  std::size_t end = out.find(' ', start);
  return out.substr(start, end - start);
}

std::string SSHTestServer::log() const {
  std::ifstream in(dir_.path() / "sshd.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool SSHTestServer::replaceHostKey() {
  if (!keygen(dir_.path() / "host_key", "")) return false;
  // sshd re-executes itself on SIGHUP and reads its host keys again.
  const pid_t listener = pid();
  if (listener <= 0 || ::kill(listener, SIGHUP) != 0) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (PeerProcess::portAcceptsConnections(port())) return true;
  }
  return false;
}

pid_t SSHTestServer::pid() const {
  // The keeper's one child while the listener runs; orphaned sessions come
  // to the keeper only once the listener has ended.
  const auto below = processes();
  return below.empty() ? 0 : below.front();
}

std::vector<pid_t> SSHTestServer::processes() const { return descendantsOf(peer_->pid()); }

void SSHTestServer::stop() {
  for (pid_t pid : processes()) ::kill(pid, SIGKILL);
  peer_->stop();
}

void SSHTestServer::pause() {
  // The listener first, so that no session starts unseen; never the keeper,
  // which must stay able to end them.
  if (const pid_t listener = pid(); listener > 0) ::kill(listener, SIGSTOP);
  for (pid_t pid : processes()) ::kill(pid, SIGSTOP);
}

void SSHTestServer::resume() {
  for (pid_t pid : processes()) ::kill(pid, SIGCONT);
}

SSHTestServer::~SSHTestServer() {
  if (peer_) stop();
}

}  // namespace vog::test
