// The shared RemoteFS contract on the S3 adapter (moto_server) and on the
// local-folder double that the repository and engine tests stand on.
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "destinations/S3RemoteFS.h"
#include "destinations/Target.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"
#include "support/LocalRemoteFS.h"
#include "support/PeerProcess.h"
#include "support/RemoteFSContract.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using test::RemoteFSContract;
using test::RemoteFSContractBackend;
using test::RemoteFSContractSubject;

// Supplies the shared contract tests with a local folder and an S3 bucket to run on, each handed
// over as a file system plus a root path. Each call takes the next counter value, so no two tests
// of one run share a root: /r0, then /r1. The S3 side starts its server at the first call and
// keeps it; if the server or the bucket cannot be had, the subject carries a skip reason and no
// file system.
test::RemoteFSContractSubject localSubject() {
  static auto* dir = new test::ScratchDir();  // lives for the program; each test gets its own root below
  static std::atomic<int> counter{0};
  RemoteFSContractSubject subject;
  subject.fs = std::make_shared<test::LocalRemoteFS>(dir->path());
  subject.root = fmt::format("/r{}", counter++);
  return subject;
}

// One moto_server for the program, one S3 bucket per test.
test::RemoteFSContractSubject motoSubject() {
  static std::unique_ptr<test::PeerProcess> moto;
  static std::string skipReason;
  static auto* dir = new test::ScratchDir();
  static std::atomic<int> counter{0};
  // Tried once only: success sets moto and failure sets skipReason, and either one keeps later
  // tests from starting it again.
  if (!moto && skipReason.empty()) {
    test::PeerOptions options;
    options.argv = {"python3", (test::supportDir() / "moto_s3_server.py").string(), "-H", "127.0.0.1", "-p", "{port}"};
    options.workingDirectory = dir->path();
    options.stderrFile = dir->path() / "stderr.txt";
    auto started = test::PeerProcess::startOnFreePort(options);
    if (started)
      moto = std::move(*started);
    else
      skipReason = "moto_server did not start: " + started.error().localizedDescription();
  }
  RemoteFSContractSubject subject;
  if (!moto) {
    subject.skipReason = skipReason;
    return subject;
  }
  // Static because the maker runs after this function has returned. It is installed before
  // setSecret below, which stores the secret through the keychain.
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  // The process id keeps runs apart and the counter keeps tests apart, as in contract4711-0.
  const std::string bucket = fmt::format("contract{}-{}", getpid(), counter++);
  const std::string hostPort = fmt::format("127.0.0.1:{}", moto->port());
  S3Service admin(std::make_shared<S3SignatureV1AuthorizationProvider>("AKIDEXAMPLE", "secret"), "http://" + hostPort,
                  false);
  if (auto made = admin.createS3Bucket(bucket, std::nullopt, nullptr); !made) {
    subject.skipReason = "bucket: " + made.error().localizedDescription();
    return subject;
  }
  Target target("5D6E7F80-1A2B-4C3D-8E9F-0A1B2C3D4E5F",
                *EndpointURL::createWithString(fmt::format("http://AKIDEXAMPLE@{}/{}", hostPort, bucket)),
                TargetSchedule(), false);
  (void)target.setSecret("secret", {});
  subject.fs = std::make_shared<S3RemoteFS>(target);
  // The first part of the path is the bucket, so the contract works in a folder below it.
  subject.root = "/" + bucket + "/root";
  return subject;
}

// The functions are passed, not their results, so the server is not started until a test asks for
// its subject.
INSTANTIATE_TEST_SUITE_P(Destinations, RemoteFSContract,
                         ::testing::Values(RemoteFSContractBackend{"local", localSubject, true, true},
                                           RemoteFSContractBackend{"s3", motoSubject, false, true, true}),
                         test::remoteFSContractName);

}  // namespace
}  // namespace vog
