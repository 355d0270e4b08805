// The TargetConnection of Dropbox destinations: owns a DropboxRemoteFS and
// a BaseTargetConnection over it, forwards 22 operations to the base and
// lists a computer's stored objects itself, under
// "<endpoint path>/<computer UUID>/objects/", recovering each SHA-1 from the
// object's path (flat or split into folders). Made by Target::newConnection;
// belongs to the thread that uses it.
#pragma once
#include <memory>

#include "destinations/BaseTargetConnection.h"
#include "destinations/ForwardingTargetConnection.h"
#include "destinations/dropbox/DropboxRemoteFS.h"

namespace vog {

class DropboxTargetConnection final : public ForwardingTargetConnection {
 public:
  // Nothing remote happens.
  explicit DropboxTargetConnection(const Target& target);

  DropboxRemoteFS& dropboxRemoteFS() { return *dropboxRemoteFS_; }
  BaseTargetConnection& base() { return base_; }

  Result<ObjectsBySHA1> objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                       std::string_view computerUUID,
                                                       TargetConnectionDelegate* delegate) override;
  Result<void> forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                    std::string_view computerUUID, const SHA1ObjectFn& fn,
                                                    TargetConnectionDelegate* delegate) override;

 private:
  BaseTargetConnection& forwardedBase() override { return base_; }

  std::unique_ptr<DropboxRemoteFS> dropboxRemoteFS_;  // declared first: base_ refers to it
  BaseTargetConnection base_;
};

}  // namespace vog
