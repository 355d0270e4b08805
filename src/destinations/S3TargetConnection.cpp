/*
 * Lists a computer's stored objects on S3 under the last component of their paths. The two
 * endpoint calls check the computer UUID, build the prefix with objectsPrefix() and hand it to the
 * static pair. Of that pair, the map form is built on the streaming form, whose receiver turns
 * each record into a name and a call of the caller's function.
 */
#include "destinations/S3TargetConnection.h"

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

class LastPathComponentReceiver final : public ObjectReceiver {
 public:
  explicit LastPathComponentReceiver(const TargetConnection::SHA1ObjectFn& fn) : fn_(fn) {}
  Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
    const std::string& path = metadata.path();
    // "/bucket/<uuid>/objects/ab12" gives "ab12"; a path without a slash is its own name. The name
    // is not tested for the shape of a SHA-1. The callback's result is returned as the receiver's
    // own, so its failure reaches the listing.
    std::size_t slash = path.rfind('/');
    return fn_(slash == std::string::npos ? path : path.substr(slash + 1), metadata);
  }

 private:
  const TargetConnection::SHA1ObjectFn& fn_;
};

}  // namespace

S3TargetConnection::S3TargetConnection(const Target& target)
    : s3RemoteFS_(std::make_unique<S3RemoteFS>(target)), base_(target, *s3RemoteFS_) {}

std::string S3TargetConnection::objectsPrefix(const EndpointURL& endpoint, bool isGlacier,
                                              std::string_view computerUUID) {
  // The path "/bucket" gives "/bucket/glacier/<uuid>/objects/" for Glacier and
  // "/bucket/<uuid>/objects/" otherwise. The closing slash keeps a sibling such as "objects2/"
  // from matching.
  return fmt::format("{}/{}{}/objects/", endpoint.path(), isGlacier ? "glacier/" : "", computerUUID);
}

Result<ObjectsBySHA1> S3TargetConnection::objectsByLastPathComponent(BaseTargetConnection& base,
                                                                     std::string_view prefix,
                                                                     TargetConnectionDelegate* delegate) {
  ObjectsBySHA1 objects;
  // When the listing fails, its error is returned and the records gathered so far are dropped, so
  // a caller gets a whole map or none.
  VOG_TRYV(forEachObjectByLastPathComponent(
      base, prefix,
      [&](const std::string& name, const ObjectMetadata& metadata) -> Result<void> {
        objects.insert_or_assign(name, metadata);
        return {};
      },
      delegate));
  return objects;
}

Result<void> S3TargetConnection::forEachObjectByLastPathComponent(BaseTargetConnection& base, std::string_view prefix,
                                                                  const SHA1ObjectFn& fn,
                                                                  TargetConnectionDelegate* delegate) {
  LastPathComponentReceiver receiver(fn);
  return base.objectsWithPrefix(prefix, receiver, delegate);
}

Result<ObjectsBySHA1> S3TargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint,
                                                                         bool isGlacier,
                                                                         std::string_view computerUUID,
                                                                         TargetConnectionDelegate* delegate) {
  // Checked before the prefix is built, so a text that fails never becomes part of a remote path.
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", s3RemoteFS_->errorDomain()));
  return objectsByLastPathComponent(base_, objectsPrefix(endpoint, isGlacier, computerUUID), delegate);
}

Result<void> S3TargetConnection::forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                                      std::string_view computerUUID,
                                                                      const SHA1ObjectFn& fn,
                                                                      TargetConnectionDelegate* delegate) {
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", s3RemoteFS_->errorDomain()));
  return forEachObjectByLastPathComponent(base_, objectsPrefix(endpoint, isGlacier, computerUUID), fn, delegate);
}

}  // namespace vog
