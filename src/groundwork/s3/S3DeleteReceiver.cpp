/*
 * Deletes each object as it is received; a failed delete ends an S3Lister run.
 */
#include "groundwork/s3/S3DeleteReceiver.h"

#include "groundwork/s3/S3Service.h"

namespace vog {

Result<void> S3DeleteReceiver::receiveObjectMetadata(const ObjectMetadata& metadata) {
  return s3_.deletePath(metadata.path(), nullptr);
}

}  // namespace vog
