// The TargetConnection of a LocalRemoteFS, laid out like an S3-family
// destination (stored objects under "<endpoint path>/[glacier/]<computer>/
// objects/"), for repository and engine tests. Several connections may share
// one LocalRemoteFS, so that a test sees every call any of them makes and
// injects faults in one place; installAsConnectionMaker() makes
// Target::newConnection() hand out such connections. Belongs to one thread,
// like every connection.
#pragma once
#include <memory>

#include "destinations/BaseTargetConnection.h"
#include "destinations/ForwardingTargetConnection.h"
#include "support/LocalRemoteFS.h"

namespace vog::test {

class LocalTargetConnection final : public ForwardingTargetConnection {
 public:
  LocalTargetConnection(const Target& target, std::shared_ptr<LocalRemoteFS> remoteFS);

  LocalRemoteFS& remoteFS() { return *remoteFS_; }
  BaseTargetConnection& base() { return base_; }

  // Until uninstallConnectionMaker(), every Target::newConnection() returns a
  // LocalTargetConnection over this RemoteFS, whatever the destination type.
  static void installAsConnectionMaker(std::shared_ptr<LocalRemoteFS> remoteFS);
  static void uninstallConnectionMaker();

  Result<ObjectsBySHA1> objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                       std::string_view computerUUID,
                                                       TargetConnectionDelegate* delegate) override;

 private:
  BaseTargetConnection& forwardedBase() override { return base_; }

  std::shared_ptr<LocalRemoteFS> remoteFS_;  // declared first: base_ refers to it
  BaseTargetConnection base_;
};

}  // namespace vog::test
