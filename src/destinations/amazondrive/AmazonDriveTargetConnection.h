// The TargetConnection of Amazon Drive destinations: owns an
// AmazonDriveRemoteFS and a BaseTargetConnection over it, forwards 22
// operations to the BaseTargetConnection and lists a computer's stored
// objects itself under "<endpoint path>/<computer UUID>/objects/", keyed by
// the SHA-1 rebuilt from any of the three object layouts. Made per use by
// Target::newConnection(); belongs to the thread that uses it.
#pragma once
#include <memory>

#include "destinations/BaseTargetConnection.h"
#include "destinations/ForwardingTargetConnection.h"
#include "destinations/amazondrive/AmazonDriveRemoteFS.h"

namespace vog {

class AmazonDriveTargetConnection final : public ForwardingTargetConnection {
 public:
  // Nothing remote happens.
  explicit AmazonDriveTargetConnection(const Target& target);

  AmazonDriveRemoteFS& remoteFS() { return *remoteFS_; }
  BaseTargetConnection& base() { return base_; }

  // The Glacier flag is not consulted: the service has one storage class.
  Result<ObjectsBySHA1> objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                       std::string_view computerUUID,
                                                       TargetConnectionDelegate* delegate) override;
  Result<void> forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                    std::string_view computerUUID, const SHA1ObjectFn& fn,
                                                    TargetConnectionDelegate* delegate) override;

 private:
  BaseTargetConnection& forwardedBase() override { return base_; }

  std::unique_ptr<AmazonDriveRemoteFS> remoteFS_;  // declared first: base_ refers to it
  BaseTargetConnection base_;
};

}  // namespace vog
