/*
 * Sets up an SFTP destination's connection and lists its stored objects. Both listing forms strip
 * a root endpoint's path to nothing and pass it, with the computer's UUID, to SplitObjectListing,
 * which reads through base_. The unnamed bool they receive has no effect here.
 */
#include "destinations/sftp/SFTPTargetConnection.h"

#include <fmt/format.h>

#include "destinations/SplitObjectListing.h"

namespace vog {
namespace {

// A root path of "/" becomes empty, so that a caller's "/temp" does not turn into "//temp";
// "/backup" stays and gives "/backup/temp".
std::string endpointPrefix(const EndpointURL& endpoint) { return endpoint.path() == "/" ? "" : endpoint.path(); }

}  // namespace

std::string SFTPTargetConnection::tempDirForEndpoint(const EndpointURL& endpoint) {
  return endpointPrefix(endpoint) + "/temp";
}

// tempDirForEndpoint is static, so it can run here before either member exists.
SFTPTargetConnection::SFTPTargetConnection(const Target& target)
    : sftpRemoteFS_(std::make_unique<SFTPRemoteFS>(target, tempDirForEndpoint(target.endpoint()))),
      base_(target, *sftpRemoteFS_) {}

Result<ObjectsBySHA1> SFTPTargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool,
                                                                           std::string_view computerUUID,
                                                                           TargetConnectionDelegate* delegate) {
  return SplitObjectListing::objectsBySHA1(base_, endpointPrefix(endpoint), computerUUID, delegate);
}

Result<void> SFTPTargetConnection::forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool,
                                                                        std::string_view computerUUID,
                                                                        const SHA1ObjectFn& fn,
                                                                        TargetConnectionDelegate* delegate) {
  return SplitObjectListing::forEachObjectBySHA1(base_, endpointPrefix(endpoint), computerUUID, fn, delegate);
}

}  // namespace vog
