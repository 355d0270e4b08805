// The behaviour every RemoteFS must share, whatever the provider behind it:
// whole-file reads, replacing and create-only writes, existence and sizes, folder
// listings, object records and paths, tree removal, progress and refusals
// through the transfer delegate, free space and cold storage. A provider's
// test program runs it by instantiating the suite with one backend each:
//
//   INSTANTIATE_TEST_SUITE_P(Local, RemoteFSContract,
//                            ::testing::Values(RemoteFSContractBackend{...}),
//                            remoteFSContractName);
//
// Each test asks the backend for a fresh subject: a RemoteFS and a root path
// in its path space under which nothing exists yet. Paths the tests build are
// "<root>/..." and stay below it.
#pragma once
#include <functional>
#include <ostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "destinations/RemoteFS.h"

namespace vog::test {

struct RemoteFSContractSubject {
  std::shared_ptr<RemoteFS> fs;
  // An absolute path, without a trailing "/", with nothing below it yet.
  std::string root;
  // Non-empty when the backend's peer is missing: the test skips (or fails under CI).
  std::string skipReason;
};

struct RemoteFSContractBackend {
  std::string name;
  std::function<RemoteFSContractSubject()> make;
  // Folders exist on their own (local disk, SFTP): an empty folder can be
  // made, exists and is a directory. Object stores only know key prefixes.
  bool realFolders = true;
  // Cold storage can be asked about and restored (S3); providers without it
  // refuse both operations with an error.
  bool coldStorage = false;
  // Listings carry the service's digest of each object's bytes (an S3 ETag,
  // a drive's MD5, SHA-1 or block hash). Wherever one is listed, it must be
  // of the bytes stored.
  bool listsDigests = false;
};

// Test names and failure messages show the backend's name.
inline void PrintTo(const RemoteFSContractBackend& backend, std::ostream* os) { *os << backend.name; }

class RemoteFSContract : public ::testing::TestWithParam<RemoteFSContractBackend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  RemoteFS& fs() { return *subject_.fs; }
  const std::string& root() const { return subject_.root; }
  std::string at(const std::string& relative) const { return subject_.root + "/" + relative; }
  // Writes and asserts success.
  void put(const std::string& relative, std::string_view contents);

  RemoteFSContractSubject subject_;
};

// The test-name generator to pass to INSTANTIATE_TEST_SUITE_P (the backend's name).
std::string remoteFSContractName(const ::testing::TestParamInfo<RemoteFSContractBackend>& info);

}  // namespace vog::test
