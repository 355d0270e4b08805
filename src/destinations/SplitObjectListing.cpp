/*
 * Lists a computer's objects by the SHA-1 that each path names, either into a map or straight to a
 * callback. The map form runs the callback form with a function that fills the map, so both apply
 * the same UUID check, prefix and name filter.
 */
#include "destinations/SplitObjectListing.h"

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/ObjectPathSHA1.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

class SHA1Receiver final : public ObjectReceiver {
 public:
  explicit SHA1Receiver(const TargetConnection::SHA1ObjectFn& fn) : fn_(fn) {}
  Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
    // Names of other shapes are logged by the path reader and left out.
    if (auto sha1 = sha1FromObjectPath(metadata.path())) return fn_(*sha1, metadata);
    // A name that holds no SHA-1 counts as success, so one stray file does not fail the whole
    // listing.
    return {};
  }

 private:
  const TargetConnection::SHA1ObjectFn& fn_;
};

}  // namespace

Result<ObjectsBySHA1> SplitObjectListing::objectsBySHA1(BaseTargetConnection& base, std::string_view pathPrefix,
                                                        std::string_view computerUUID,
                                                        TargetConnectionDelegate* delegate) {
  ObjectsBySHA1 objects;
  VOG_TRYV(forEachObjectBySHA1(
      base, pathPrefix, computerUUID,
      [&](const std::string& sha1, const ObjectMetadata& metadata) -> Result<void> {
        objects.insert_or_assign(sha1, metadata);
        return {};
      },
      delegate));
  return objects;
}

Result<void> SplitObjectListing::forEachObjectBySHA1(BaseTargetConnection& base, std::string_view pathPrefix,
                                                     std::string_view computerUUID,
                                                     const TargetConnection::SHA1ObjectFn& fn,
                                                     TargetConnectionDelegate* delegate) {
  // The check comes before the UUID enters the path, and its error carries the domain of the
  // destination's own file system. A prefix "/backup" then gives "/backup/<uuid>/objects/", and ""
  // gives "/<uuid>/objects/".
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", base.remoteFS().errorDomain()));
  SHA1Receiver receiver(fn);
  const std::string prefix = fmt::format("{}/{}/objects/", pathPrefix, computerUUID);
  return base.objectsWithPrefix(prefix, receiver, delegate);
}

}  // namespace vog
