/*
 * Joins a Dropbox file system to the general target connection and answers the two object listings
 * through SplitObjectListing, which works on that same base connection.
 */
#include "destinations/dropbox/DropboxTargetConnection.h"

#include "destinations/SplitObjectListing.h"

namespace vog {

// The file system is on the heap, so the reference held by base_ stays valid as long as this
// object lives.
DropboxTargetConnection::DropboxTargetConnection(const Target& target)
    : dropboxRemoteFS_(std::make_unique<DropboxRemoteFS>(target)), base_(target, *dropboxRemoteFS_) {}

// The endpoint and the flag are ignored; the prefix comes from base_.
Result<ObjectsBySHA1> DropboxTargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& /*endpoint*/, bool,
                                                                              std::string_view computerUUID,
                                                                              TargetConnectionDelegate* delegate) {
  return SplitObjectListing::objectsBySHA1(base_, base_.pathPrefix(), computerUUID, delegate);
}

// Hands objects to `fn` instead of returning a collection.
Result<void> DropboxTargetConnection::forEachObjectBySHA1ForTargetEndpoint(const EndpointURL& /*endpoint*/, bool,
                                                                           std::string_view computerUUID,
                                                                           const SHA1ObjectFn& fn,
                                                                           TargetConnectionDelegate* delegate) {
  return SplitObjectListing::forEachObjectBySHA1(base_, base_.pathPrefix(), computerUUID, fn, delegate);
}

}  // namespace vog
