// Doubles for the change-calculation tests: a folder configuration with a
// selection table and a hook called as each path's state is asked (the
// moment before the walk stats it), a delegate that records what it is told
// and refuses on request, and a user library pointed into a scratch folder.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/BucketView.h"
#include "engine/CommitCalculatorDelegate.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/UserLibrary.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog::test {

inline Target testTarget() {
  return Target("0A1B2C3D-0000-4000-8000-00000000000A",
                EndpointURL::createWithString("https://s3.amazonaws.com/vog-bucket").value(), TargetSchedule(), false);
}

class FakeBucket : public BucketView {
 public:
  explicit FakeBucket(std::string localPath) : localPath_(std::move(localPath)) {}

  const Target& target() const override { return target_; }
  std::string computerUUID() const override { return computerUUID_; }
  std::string bucketUUID() const override { return bucketUUID_; }
  std::string bucketName() const override { return "Documents"; }
  std::string localPath() const override { return localPath_; }
  StorageType storageType() const override { return storageType_; }
  std::string description() const override { return "Documents (" + localPath_ + ")"; }
  Bytes toXMLData() const override { return xml_; }
  std::int32_t stateForPath(const std::string& path, bool) override {
    asked.push_back(path);
    if (onStateAsked) onStateAsked(path);
    return excluded.contains(path) ? kNotSelected : kSelected;
  }
  void enteredPath(const std::string& path) override { ++depth; entered.push_back(path); }
  void leftPath(const std::string&) override { --depth; }

  Target target_ = testTarget();
  std::string computerUUID_ = "5E6F7A8B-0000-4000-8000-00000000000C";
  std::string bucketUUID_ = "9C8D7E6F-0000-4000-8000-00000000000B";
  std::string localPath_;
  StorageType storageType_ = StorageType::S3;
  Bytes xml_{'<', 'x', '/', '>'};
  std::set<std::string> excluded;
  std::vector<std::string> asked;
  std::vector<std::string> entered;
  int depth = 0;
  std::function<void(const std::string&)> onStateAsked;
};

class RecordingDelegate : public CommitCalculatorDelegate {
 public:
  Result<PauseAnswer> commitCalculatorPauseRequested() override {
    ++pauseQuestions;
    if (pausedAnswers > 0) {
      --pausedAnswers;
      return PauseAnswer{true, "Paused by the user"};
    }
    return PauseAnswer{};
  }
  Result<void> commitCalculatorAddedUploadBytes(std::uint64_t bytes) override {
    added.push_back(bytes);
    if (refuseAdditionsFrom && added.size() >= *refuseAdditionsFrom) {
      return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    }
    return {};
  }
  Result<void> commitCalculatorStatusMessageDidChange(const std::string& message) override {
    statuses.push_back(message);
    if (refuseStatus) return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    return {};
  }

  std::uint64_t totalAdded() const {
    std::uint64_t t = 0;
    for (auto b : added) t += b;
    return t;
  }

  int pausedAnswers = 0;
  int pauseQuestions = 0;
  bool refuseStatus = false;
  std::optional<std::size_t> refuseAdditionsFrom;
  std::vector<std::uint64_t> added;
  std::vector<std::string> statuses;
};

// Points the user library (and so the cache folder) at a folder of the test.
class ScopedUserLibrary {
 public:
  explicit ScopedUserLibrary(const std::filesystem::path& dataHome) {
    if (const char* old = ::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
  }
  ~ScopedUserLibrary() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Runs a python3 program (Debian's, which starts quickly) and returns its output.
inline std::string python(const std::string& program, int* status = nullptr) {
  const auto path = std::filesystem::temp_directory_path() / ("vog_py_" + std::to_string(::getpid()) + ".py");
  std::ofstream(path) << program;
  std::string out = runCommand("/usr/bin/python3 " + shellQuoted(path.string()), status);
  std::filesystem::remove(path);
  return out;
}

// A python3 struct reader of a to-do list: one line per record, "<path hex> <size>".
inline std::string pythonToDoRecords(const std::filesystem::path& file) {
  return python(
      "import struct\n"
      "b=open(" +
      pythonQuoted(file.string()) +
      ",'rb').read(); i=0; out=[]\n"
      "while i<len(b):\n"
      "  assert b[i]==1; n=struct.unpack_from('>Q',b,i+1)[0]; p=b[i+9:i+9+n]; i+=9+n\n"
      "  s=struct.unpack_from('>Q',b,i)[0]; i+=8; out.append(p.hex()+' '+str(s))\n"
      "print('\\n'.join(out))\n");
}

// A python3 struct reader of "changeddirs.dat": the sorted paths, one per line, as hex.
inline std::string pythonChangedDirs(const std::filesystem::path& file) {
  return python(
      "import struct\n"
      "b=open(" +
      pythonQuoted(file.string()) +
      ",'rb').read(); c=struct.unpack_from('>I',b,0)[0]; i=4; out=[]\n"
      "for _ in range(c):\n"
      "  assert b[i]==1; n=struct.unpack_from('>Q',b,i+1)[0]; out.append(b[i+9:i+9+n].hex()); i+=9+n\n"
      "assert i==len(b)\n"
      "print('\\n'.join(sorted(out)))\n");
}

inline std::string hexOf(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace vog::test
