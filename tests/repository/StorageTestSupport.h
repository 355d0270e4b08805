// Shared pieces of the storage-layer tests: a scratch user library (the
// cache folders live under $XDG_DATA_HOME), destination records, one
// moto_server for the whole test program (started on first use, stopped at
// exit), and python3 as an independent reader and writer of the cache files.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/Target.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog::test {

inline constexpr const char* kComputerUUID = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kTargetUUID = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
inline constexpr const char* kBucketUUID = "99999999-8888-7777-6666-555555555555";

// Points the user library at a scratch folder for the life of the object.
class ScratchLibrary {
 public:
  ScratchLibrary() {
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) old_ = old;
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  }
  ~ScratchLibrary() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path cache() const { return dir_.path() / "Vog" / "Cache.noindex"; }

 private:
  ScratchDir dir_;
  std::optional<std::string> old_;
};

inline Target makeTarget(const std::string& endpoint, const std::string& uuid = kTargetUUID) {
  auto url = EndpointURL::createWithString(endpoint);
  VOG_EXPECT_OK(url) << endpoint;
  return Target(uuid, *url, TargetSchedule(), false);
}

// One moto_server for the test program; null when it cannot start.
inline PeerProcess* sharedMoto() {
  static std::unique_ptr<ScratchDir> dir;
  static std::unique_ptr<PeerProcess> moto = [] {
    dir = std::make_unique<ScratchDir>();
    PeerOptions options;
    // moto_server with a mend for some version 2 signatures (see the script).
    options.argv = {"python3", (supportDir() / "moto_s3_server.py").string(), "-H", "127.0.0.1", "-p", "{port}"};
    options.workingDirectory = dir->path();
    options.stderrFile = dir->path() / "stderr.txt";
    auto started = PeerProcess::startOnFreePort(options);
    return started ? std::move(*started) : nullptr;
  }();
  return moto.get();
}

// One s3rver for the test program (access key and secret "S3RVER"), with
// the folder it stores in: each object is a file there, named
// "<key>._S3rver_object", beside its MD5 and its record. Null when it is not
// installed (tests/support/node) or cannot start; `why` says which.
struct S3rverPeer {
  std::unique_ptr<ScratchDir> dir;
  std::unique_ptr<PeerProcess> process;
  std::string why;
  std::filesystem::path store() const { return dir->path() / "data"; }
};
inline const S3rverPeer& sharedS3rver() {
  static S3rverPeer peer = [] {
    S3rverPeer started;
    const auto bin = supportDir() / "node" / "node_modules" / ".bin" / "s3rver";
    if (!std::filesystem::exists(bin)) {
      started.why = "s3rver is not installed (npm install in tests/support/node)";
      return started;
    }
    started.dir = std::make_unique<ScratchDir>();
    std::filesystem::create_directories(started.store());
    PeerOptions options;
    options.workingDirectory = started.dir->path();
    options.stderrFile = started.dir->path() / "stderr.txt";
    options.argv = {
        "node",   "--openssl-legacy-provider",    bin.string(), "-d", started.store().string(), "-a", "127.0.0.1", "-p",
        "{port}", "--allow-mismatched-signatures"};
    auto process = PeerProcess::startOnFreePort(options);
    if (process) {
      started.process = std::move(*process);
    } else {
      started.why = "s3rver did not start: " + process.error().localizedDescription();
    }
    return started;
  }();
  return peer;
}

// Keychain items in memory for the whole program, so S3 targets find their secret.
inline void useInMemoryKeychain() {
  static InMemoryKeychain shared;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(shared); });
}

// Agrees to every retry and counts the questions. Before it first agrees
// it runs `repair`, which makes a damaged stored record whole again: the
// damage then lasted for one read only, as a damaged transfer does.
class RepairingDelegate : public TargetConnectionDelegate {
 public:
  explicit RepairingDelegate(std::function<void()> repair = {}) : repair_(std::move(repair)) {}
  bool targetConnectionShouldRetryOnTransientError(Error&) override {
    ++questions;
    if (repair_) std::exchange(repair_, nullptr)();
    return true;
  }
  int questions = 0;

 private:
  std::function<void()> repair_;
};

// Runs a python3 script (standard library only) with arguments; returns its output.
inline std::string runPython(const std::string& script, const std::string& args, int* status) {
  ScratchDir dir;
  const auto path = dir.path() / "script.py";
  std::ofstream(path) << script;
  return runCommand(stdlibPython3() + " " + shellQuoted(path.string()) + " " + args + " 2>&1", status);
}

}  // namespace vog::test
