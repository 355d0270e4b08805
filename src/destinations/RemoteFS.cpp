#include "destinations/RemoteFS.h"

#include "groundwork/s3/S3ObjectReceiver.h"

namespace vog {

Result<std::vector<S3ObjectMetadata>> RemoteFS::objectsAtPath(std::string_view pathPrefix,
                                                              TargetConnectionDelegate* delegate) {
  S3ObjectReceiver receiver;
  if (auto listed = listObjectsAtPath(pathPrefix, receiver, delegate); !listed) return fail(listed.error());
  return receiver.takeObjects();
}

}  // namespace vog
