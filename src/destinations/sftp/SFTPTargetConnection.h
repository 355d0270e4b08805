// The TargetConnection of SFTP destinations (target type 1): an SFTPRemoteFS
// with the temporary folder "<endpoint path>/temp" and a BaseTargetConnection
// over it. 22 operations go to the base; the listing of stored objects keys
// each object by the SHA-1 its path names in any of the three object layouts
// (<40>, <2>/<38>, <2>/<2>/<36>). Made per use by Target::newConnection();
// belongs to the thread that uses it.
#pragma once
#include <memory>

#include "destinations/BaseTargetConnection.h"
#include "destinations/ForwardingTargetConnection.h"
#include "destinations/sftp/SFTPRemoteFS.h"

namespace vog {

class SFTPTargetConnection final : public ForwardingTargetConnection {
 public:
  // Nothing remote happens.
  explicit SFTPTargetConnection(const Target& target);

  // "<endpoint path>/temp", or "/temp" when the endpoint's path is "/".
  static std::string tempDirForEndpoint(const EndpointURL& endpoint);

  SFTPRemoteFS& sftpRemoteFS() { return *sftpRemoteFS_; }
  BaseTargetConnection& base() { return base_; }

  Result<ObjectsBySHA1> objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                       std::string_view computerUUID,
                                                       TargetConnectionDelegate* delegate) override;
  Result<void> forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                    std::string_view computerUUID, const SHA1ObjectFn& fn,
                                                    TargetConnectionDelegate* delegate) override;

 private:
  BaseTargetConnection& forwardedBase() override { return base_; }

  std::unique_ptr<SFTPRemoteFS> sftpRemoteFS_;  // declared first: base_ refers to it
  BaseTargetConnection base_;
};

}  // namespace vog
