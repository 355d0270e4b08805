// The TargetConnection of Amazon S3 and S3-compatible destinations: owns an
// S3RemoteFS and a BaseTargetConnection over it, forwards 22 operations to
// the BaseTargetConnection and lists a computer's stored objects itself, under
// "<endpoint path>/[glacier/]<computer UUID>/objects/". Made per use by
// Target::newConnection(); belongs to the thread that uses it.
#pragma once
#include <memory>

#include "destinations/BaseTargetConnection.h"
#include "destinations/S3RemoteFS.h"
#include "destinations/ForwardingTargetConnection.h"

namespace vog {

class S3TargetConnection final : public ForwardingTargetConnection {
 public:
  // Nothing remote happens.
  explicit S3TargetConnection(const Target& target);

  S3RemoteFS& s3RemoteFS() { return *s3RemoteFS_; }
  BaseTargetConnection& base() { return base_; }

  // "<endpoint path>/<"glacier/" or nothing><computer UUID>/objects/".
  static std::string objectsPrefix(const EndpointURL& endpoint, bool isGlacier, std::string_view computerUUID);
  // The records under the prefix keyed by the last component of their
  // paths (a later record with the same name replaces an earlier one). The
  // listing streams page by page into the map, which is all that is held.
  [[nodiscard]] static Result<ObjectsBySHA1> objectsByLastPathComponent(BaseTargetConnection& base,
                                                                        std::string_view prefix,
                                                                        TargetConnectionDelegate* delegate);
  // The same records handed to `fn` page by page as the listing goes.
  [[nodiscard]] static Result<void> forEachObjectByLastPathComponent(BaseTargetConnection& base,
                                                                     std::string_view prefix, const SHA1ObjectFn& fn,
                                                                     TargetConnectionDelegate* delegate);

  Result<ObjectsBySHA1> objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                       std::string_view computerUUID,
                                                       TargetConnectionDelegate* delegate) override;
  Result<void> forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                    std::string_view computerUUID, const SHA1ObjectFn& fn,
                                                    TargetConnectionDelegate* delegate) override;

 private:
  BaseTargetConnection& forwardedBase() override { return base_; }

  std::unique_ptr<S3RemoteFS> s3RemoteFS_;  // declared first: base_ refers to it
  BaseTargetConnection base_;
};

}  // namespace vog
