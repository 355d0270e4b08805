/*
 * Carries a job's settings and converts them to bytes and back. writeTo and
 * createWithBufferedInputStream mirror each other field by field; the stream holds no version or
 * field tags, so a field added, dropped or moved in one needs the same change in the other.
 */
#include "engine/BackupParamSet.h"

#include <unistd.h>

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Try.h"

namespace vog {

// Takes the ids of the process that makes the set. The wire reader uses the longer constructor
// instead, so a helper running as another user keeps the maker's ids and not its own.
BackupParamSet::BackupParamSet(std::int32_t logLevel, Target target, std::optional<std::string> computerUUID,
                               bool uploadInParallel, bool thinBackups)
    : BackupParamSet(logLevel, std::move(target), std::move(computerUUID), ::getuid(), ::getgid(), uploadInParallel,
                     thinBackups) {}

BackupParamSet::BackupParamSet(std::int32_t logLevel, Target target, std::optional<std::string> computerUUID,
                               std::uint32_t targetUID, std::uint32_t targetGID, bool uploadInParallel,
                               bool thinBackups)
    : logLevel_(logLevel),
      target_(std::move(target)),
      computerUUID_(std::move(computerUUID)),
      targetUID_(targetUID),
      targetGID_(targetGID),
      uploadInParallel_(uploadInParallel),
      thinBackups_(thinBackups) {}

Result<BackupParamSet> BackupParamSet::createWithBufferedInputStream(BufferedInputStream& is) {
  // Each read is a statement of its own because C++ does not fix the order in which call arguments
  // are evaluated, and the fields must be read in stream order.
  VOG_TRY(logLevel, IntegerIO::readInt32(is));
  VOG_TRY(target, Target::createWithBufferedInputStream(is));
  VOG_TRY(computerUUID, StringIO::read(is));
  VOG_TRY(uid, IntegerIO::readUInt32(is));
  VOG_TRY(gid, IntegerIO::readUInt32(is));
  VOG_TRY(uploadInParallel, BooleanIO::read(is));
  VOG_TRY(thinBackups, BooleanIO::read(is));
  return BackupParamSet(logLevel, std::move(target), std::move(computerUUID), uid, gid, uploadInParallel,
                        thinBackups);
}

Result<void> BackupParamSet::writeTo(BufferedOutputStream& os) const {
  VOG_TRYV(IntegerIO::writeInt32(logLevel_, os));
  VOG_TRYV(target_.writeTo(os));
  // A missing UUID is passed on as no string, not as an empty one.
  VOG_TRYV(StringIO::write(computerUUID_ ? std::optional<std::string_view>(*computerUUID_) : std::nullopt, os));
  VOG_TRYV(IntegerIO::writeUInt32(targetUID_, os));
  VOG_TRYV(IntegerIO::writeUInt32(targetGID_, os));
  VOG_TRYV(BooleanIO::write(uploadInParallel_, os));
  return BooleanIO::write(thinBackups_, os);
}

}  // namespace vog
