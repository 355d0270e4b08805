#include "support/PeerProcess.h"

#include <cctype>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace vog::test {

bool missingPeersFail() {
  const char* ci = std::getenv("CI");
  if (!ci || !*ci) return false;
  std::string v = ci;
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v != "false" && v != "0";
}

namespace {

std::string substitutePort(std::string s, int port) {
  const std::string token = "{port}";
  for (size_t p = s.find(token); p != std::string::npos; p = s.find(token, p)) {
    s.replace(p, token.size(), std::to_string(port));
  }
  return s;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

std::string stdlibPython3() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

int PeerProcess::pickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool PeerProcess::portAcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

namespace {

// Runs `job` on a thread that lives as long as the program. A peer's
// parent-death signal comes when the thread that forked it ends, not the
// process: a peer forked by a test's passing worker thread would be killed
// with that thread, so every peer is forked here instead.
pid_t onLastingThread(const std::function<pid_t()>& job) {
  struct Forker {
    std::mutex mutex;
    std::condition_variable changed;
    const std::function<pid_t()>* job = nullptr;
    pid_t result = -1;
    bool done = false;
  };
  static Forker* forker = [] {
    auto* made = new Forker;  // lives for the program, as its thread does
    std::thread([made] {
      // No signal of the program's is ever handled here; the child sets its own mask.
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      std::unique_lock lock(made->mutex);
      for (;;) {
        made->changed.wait(lock, [made] { return made->job != nullptr && !made->done; });
        made->result = (*made->job)();
        made->done = true;
        made->changed.notify_all();
      }
    }).detach();
    return made;
  }();
  static std::mutex oneAtATime;
  std::lock_guard serial(oneAtATime);
  std::unique_lock lock(forker->mutex);
  forker->job = &job;
  forker->done = false;
  forker->changed.notify_all();
  forker->changed.wait(lock, [] { return forker->done; });
  forker->job = nullptr;
  return forker->result;
}

// The peers not yet destroyed.
struct LivePeers {
  std::mutex mutex;
  std::set<PeerProcess*> peers;
};

LivePeers& livePeers() {
  static auto* const live = new LivePeers;  // never destroyed: peers destroyed at exit still find it
  return *live;
}

// The program file that execvp would run, looked up before the fork (the
// child may only make async-signal-safe calls).
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

}  // namespace

Result<std::unique_ptr<PeerProcess>> PeerProcess::spawn(const PeerOptions& options) {
  if (options.argv.empty()) return fail("PeerProcessErrorDomain", -1, "no command given");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(unixError(errno, "pipe2"));
  // Closed by a successful exec; otherwise it carries the exec's errno.
  int execErrorFds[2];
  if (::pipe2(execErrorFds, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return fail(unixError(e, "pipe2"));
  }

  std::map<std::string, std::string> envMap;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) envMap[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string program = resolveProgram(options.argv[0]);
  const std::string stderrFile = options.stderrFile.string();
  const std::string workingDirectory = options.workingDirectory.string();
  const pid_t parent = ::getpid();
  const int stdoutWrite = pipeFds[1];
  int forkErrno = 0;
  const int errorWrite = execErrorFds[1];

  // In the child only async-signal-safe calls: the program has other threads.
  const pid_t pid = onLastingThread([&]() -> pid_t {
    const pid_t child = ::fork();
    if (child < 0) forkErrno = errno;
    if (child != 0) return child;
    // A group of its own, so that stop() ends the peer's children too; and
    // the peer dies with this program however the program ends (a crash, a
    // time-out's SIGKILL, a shared peer that no destructor stops).
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the program ended before the signal was armed
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int e = 0;
    if (::dup2(stdoutWrite, STDOUT_FILENO) < 0) e = errno;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (e == 0 && (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0)) e = errno;
    if (e == 0 && !stderrFile.empty()) {
      const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) e = errno;
    }
    if (e == 0 && !workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) e = errno;
    if (e == 0) {
      ::execve(program.c_str(), argv.data(), envp.data());
      e = errno;
    }
    [[maybe_unused]] const ssize_t w = ::write(errorWrite, &e, sizeof e);
    ::_exit(127);
  });
  ::close(pipeFds[1]);
  ::close(execErrorFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(execErrorFds[0]);
    return fail(unixError(forkErrno, "fork " + options.argv[0]));
  }
  int execErrno = 0;
  ssize_t got;
  while ((got = ::read(execErrorFds[0], &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
  }
  ::close(execErrorFds[0]);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pipeFds[0]);
    return fail(unixError(execErrno, "exec " + options.argv[0]));
  }
  std::unique_ptr<PeerProcess> peer(new PeerProcess);
  peer->pid_ = pid;
  peer->stdoutFd_ = pipeFds[0];
  {
    LivePeers& live = livePeers();
    std::lock_guard lock(live.mutex);
    live.peers.insert(peer.get());
  }
  return peer;
}

Result<std::unique_ptr<PeerProcess>> PeerProcess::startWithReadyLine(PeerOptions options,
                                                                     const std::string& readyPattern) {
  auto spawned = spawn(options);
  if (!spawned) return spawned;
  auto peer = std::move(*spawned);
  const std::regex pattern(readyPattern);
  const auto start = std::chrono::steady_clock::now();
  std::string pending;
  for (;;) {
    double left = std::chrono::duration<double>(options.timeout).count() - secondsSince(start);
    if (left <= 0) {
      return fail("PeerProcessErrorDomain", -11,
                  "peer " + options.argv[0] + " printed no ready line in time; output: " + peer->output());
    }
    pollfd pfd{peer->stdoutFd_, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(peer->stdoutFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return fail("PeerProcessErrorDomain", -1,
                  "peer " + options.argv[0] + " ended before its ready line; output: " + peer->output());
    }
    {
      std::lock_guard lock(peer->outputMutex_);
      peer->output_.append(buf, static_cast<size_t>(got));
    }
    pending.append(buf, static_cast<size_t>(got));
    size_t nl;
    bool ready = false;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::smatch m;
      if (std::regex_search(line, m, pattern) && m.size() > 1) {
        peer->port_ = std::stoi(m[1].str());
        ready = true;
        break;
      }
    }
    if (ready) break;
  }
  peer->startDrain();
  return peer;
}

namespace {

// The inodes of the listening TCP sockets on `port`, of any local address.
std::set<std::string> listeningSocketInodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// True when a process of the process group `group` holds one of the sockets.
bool groupHoldsASocket(pid_t group, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (::getpgid(static_cast<pid_t>(std::stoi(name))) != group) continue;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
      if (!linkError && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9)))
        return true;
    }
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<PeerProcess>> PeerProcess::startOnFreePort(PeerOptions options) {
  // The port is free when picked, but not held: until the peer binds it,
  // any other process may take it (a peer of a test running beside this one
  // picks ports the same way). The peer then fails to bind, and the port
  // answers for the other process. Such a start is tried again on another
  // port; a peer that never listens fails after the last try.
  constexpr int kTries = 5;
  Error lastError("PeerProcessErrorDomain", -1, "no free port");
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    const int port = pickFreePort();
    if (port == 0) return fail("PeerProcessErrorDomain", -1, "no free port");
    PeerOptions these = options;
    for (auto& a : these.argv) a = substitutePort(a, port);
    for (auto& [k, v] : these.env) v = substitutePort(v, port);
    auto spawned = spawn(these);
    if (!spawned) return spawned;
    auto peer = std::move(*spawned);
    peer->port_ = port;
    peer->startDrain();
    const auto start = std::chrono::steady_clock::now();
    bool ended = false;
    while (!portAcceptsConnections(port)) {
      if (!peer->isRunning()) {
        ended = true;
        break;
      }
      if (secondsSince(start) > std::chrono::duration<double>(options.timeout).count()) {
        return fail("PeerProcessErrorDomain", -11, "peer " + options.argv[0] + " did not accept connections in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended) {
      lastError = Error("PeerProcessErrorDomain", -1,
                        "peer " + options.argv[0] + " ended before accepting connections; output: " + peer->output());
      continue;
    }
    // Whoever answers must be the peer (or a process of its group), not a
    // process that took the port first.
    if (groupHoldsASocket(peer->pid(), listeningSocketInodes(port))) return peer;
    lastError =
        Error("PeerProcessErrorDomain", -1,
              fmt::format("port {} that was picked for peer {} was taken by another process", port, options.argv[0]));
    std::fprintf(stderr, "PeerProcess: %s; trying another port\n", lastError.description().c_str());
  }
  return fail(lastError);
}

void PeerProcess::startDrain() {
  // Keep reading so that a chatty peer never blocks on a full pipe.
  drain_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(outputMutex_);
      if (output_.size() < (1u << 20)) output_.append(buf, static_cast<size_t>(n));
    }
  });
}

std::string PeerProcess::output() const {
  std::lock_guard lock(outputMutex_);
  return output_;
}

std::vector<std::string> PeerProcess::outputLinesWithPrefix(std::string_view prefix, std::size_t atLeast,
                                                           std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    if (lines.size() >= atLeast || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PeerProcess::isRunning() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return r == 0;
}

void PeerProcess::stop() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    while (isRunning() && secondsSince(start) < 3.0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    // Children that outlived the leader still hold the pipe: end them too.
    ::kill(-pid_, SIGKILL);
  }
  if (drain_.joinable()) drain_.join();
  if (stdoutFd_ >= 0) {
    ::close(stdoutFd_);
    stdoutFd_ = -1;
  }
}

void PeerProcess::stopEveryPeer() {
  LivePeers& live = livePeers();
  std::lock_guard lock(live.mutex);
  for (PeerProcess* peer : live.peers) peer->stop();
}

PeerProcess::~PeerProcess() {
  {
    LivePeers& live = livePeers();
    std::lock_guard lock(live.mutex);
    live.peers.erase(this);
  }
  stop();
}

}  // namespace vog::test
