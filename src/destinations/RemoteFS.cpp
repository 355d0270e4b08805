#include "destinations/RemoteFS.h"

#include "groundwork/remote/ObjectCollector.h"

namespace vog {

Result<std::vector<ObjectMetadata>> RemoteFS::objectsAtPath(std::string_view pathPrefix,
                                                              TargetConnectionDelegate* delegate) {
  ObjectCollector receiver;
  if (auto listed = listObjectsAtPath(pathPrefix, receiver, delegate); !listed) return fail(listed.error());
  return receiver.takeObjects();
}

}  // namespace vog
