// A real OpenSSH sshd for SFTP tests: a private configuration, its own
// ed25519 host key and an ed25519 user key (optionally encrypted with a
// passphrase) authorized for the current user, listening on a free loopback
// port, in a scratch folder. A host-key pin that the user library holds for
// that port (an earlier server of the program had it) is removed when the
// server starts. The host key can be replaced while the server
// runs (SIGHUP makes sshd re-read it), and the whole server can be stopped,
// paused or resumed (SIGSTOP/SIGCONT of the listener and every session).
// sshd runs under tests/support/peer_keeper.py, which ends the sessions with
// the server and the server with the test program, however that ends: sshd
// starts each session in a session of its own, where neither the peer's
// process group nor the program's parent-death signal reaches it, and a
// paused session would stay stopped for good. One object per test or
// program; not thread-safe except stop(), pause() and resume(), which only
// send signals.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace vog::test {

class SSHTestServer {
 public:
  struct Options {
    std::string userKeyPassphrase;  // empty: an unencrypted user key
    int maxSessions = 0;            // channels per connection; 0: sshd's default
    // The SFTP subsystem: a Python module of tests/support, run by Debian's
    // python3 with these arguments; empty: sshd's own internal-sftp.
    std::string sftpSubsystemModule{};
    std::vector<std::string> sftpSubsystemArgs{};
  };
  // nullptr with the reason in *skipReason when sshd or ssh-keygen is missing
  // or the server does not start.
  static std::unique_ptr<SSHTestServer> start(const Options& options, std::string* skipReason);
  static std::unique_ptr<SSHTestServer> start(std::string* skipReason) { return start(Options{}, skipReason); }
  ~SSHTestServer();

  int port() const { return peer_->port(); }
  // The login name of the current user, whom the server lets in by key.
  const std::string& user() const { return user_; }
  std::filesystem::path userKeyPath() const { return dir_.path() / "user_key"; }
  // A scratch folder on the server's file system for the test's files.
  std::filesystem::path dataDir() const { return dir_.path() / "data"; }
  // "sftp://<user>@127.0.0.1:<port><dataDir>"
  std::string endpoint() const;
  // The host key's fingerprint as ssh-keygen prints it ("SHA256:...").
  std::string hostKeyFingerprint() const;
  // What sshd wrote to its standard error so far (errors only), for the
  // message of a test that failed to connect.
  std::string log() const;

  // A new host key, which the server uses for connections from now on.
  bool replaceHostKey();
  // Ends the listener and every session process (sessions live in process
  // groups of their own).
  void stop();
  void pause();
  void resume();
  // The listener's pid (0 once it has ended).
  pid_t pid() const;
  // The listener and every session process below it.
  std::vector<pid_t> processes() const;

 private:
  SSHTestServer() = default;
  ScratchDir dir_;
  std::unique_ptr<PeerProcess> peer_;
  std::string user_;
};

}  // namespace vog::test
