// The TargetConnection of Google Cloud Storage destinations: a GCSRemoteFS
// under a BaseTargetConnection; the stored objects of a computer are keyed by
// the last component of their paths. Made per use by Target::newConnection();
// belongs to the thread that uses it.
#pragma once
#include <memory>

#include "destinations/BaseTargetConnection.h"
#include "destinations/ForwardingTargetConnection.h"
#include "destinations/gcs/GCSRemoteFS.h"

namespace vog {

class GCSTargetConnection final : public ForwardingTargetConnection {
 public:
  explicit GCSTargetConnection(const Target& target);
  GCSRemoteFS& gcsRemoteFS() { return *gcsRemoteFS_; }

  Result<ObjectsBySHA1> objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                       std::string_view computerUUID,
                                                       TargetConnectionDelegate* delegate) override;
  Result<void> forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                    std::string_view computerUUID, const SHA1ObjectFn& fn,
                                                    TargetConnectionDelegate* delegate) override;

 private:
  BaseTargetConnection& forwardedBase() override { return base_; }
  std::unique_ptr<GCSRemoteFS> gcsRemoteFS_;  // declared first: base_ refers to it
  BaseTargetConnection base_;
};

}  // namespace vog
