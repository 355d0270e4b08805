#include "destinations/S3TargetConnection.h"

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

class ObjectsBySHA1Receiver final : public ObjectReceiver {
 public:
  explicit ObjectsBySHA1Receiver(ObjectsBySHA1& objects) : objects_(objects) {}
  Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
    const std::string& path = metadata.path();
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    objects_.insert_or_assign(std::move(name), metadata);
    return {};
  }

 private:
  ObjectsBySHA1& objects_;
};

}  // namespace

S3TargetConnection::S3TargetConnection(const Target& target)
    : s3RemoteFS_(std::make_unique<S3RemoteFS>(target)), base_(target, *s3RemoteFS_) {}

std::string S3TargetConnection::objectsPrefix(const EndpointURL& endpoint, bool isGlacier,
                                              std::string_view computerUUID) {
  return fmt::format("{}/{}{}/objects/", endpoint.path(), isGlacier ? "glacier/" : "", computerUUID);
}

Result<ObjectsBySHA1> S3TargetConnection::objectsByLastPathComponent(BaseTargetConnection& base,
                                                                     std::string_view prefix,
                                                                     TargetConnectionDelegate* delegate) {
  ObjectsBySHA1 objects;
  ObjectsBySHA1Receiver receiver(objects);
  VOG_TRYV(base.objectsWithPrefix(prefix, receiver, delegate));
  return objects;
}

Result<ObjectsBySHA1> S3TargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint,
                                                                         bool isGlacier,
                                                                         std::string_view computerUUID,
                                                                         TargetConnectionDelegate* delegate) {
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", s3RemoteFS_->errorDomain()));
  return objectsByLastPathComponent(base_, objectsPrefix(endpoint, isGlacier, computerUUID), delegate);
}

}  // namespace vog
