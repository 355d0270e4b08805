#include "destinations/SplitObjectListing.h"

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/ObjectPathSHA1.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

class SHA1Receiver final : public ObjectReceiver {
 public:
  explicit SHA1Receiver(ObjectsBySHA1& objects) : objects_(objects) {}
  Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
    // Names of other shapes are logged by the path reader and left out.
    if (auto sha1 = sha1FromObjectPath(metadata.path())) objects_.insert_or_assign(std::move(*sha1), metadata);
    return {};
  }

 private:
  ObjectsBySHA1& objects_;
};

}  // namespace

Result<ObjectsBySHA1> SplitObjectListing::objectsBySHA1(BaseTargetConnection& base, std::string_view pathPrefix,
                                                        std::string_view computerUUID,
                                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", base.remoteFS().errorDomain()));
  ObjectsBySHA1 objects;
  SHA1Receiver receiver(objects);
  const std::string prefix = fmt::format("{}/{}/objects/", pathPrefix, computerUUID);
  VOG_TRYV(base.objectsWithPrefix(prefix, receiver, delegate));
  return objects;
}

}  // namespace vog
