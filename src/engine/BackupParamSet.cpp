#include "engine/BackupParamSet.h"

#include <unistd.h>

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"

namespace vog {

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
  auto logLevel = IntegerIO::readInt32(is);
  if (!logLevel) return std::unexpected(logLevel.error());
  auto target = Target::createWithBufferedInputStream(is);
  if (!target) return std::unexpected(target.error());
  auto computerUUID = StringIO::read(is);
  if (!computerUUID) return std::unexpected(computerUUID.error());
  auto uid = IntegerIO::readUInt32(is);
  if (!uid) return std::unexpected(uid.error());
  auto gid = IntegerIO::readUInt32(is);
  if (!gid) return std::unexpected(gid.error());
  auto uploadInParallel = BooleanIO::read(is);
  if (!uploadInParallel) return std::unexpected(uploadInParallel.error());
  auto thinBackups = BooleanIO::read(is);
  if (!thinBackups) return std::unexpected(thinBackups.error());
  return BackupParamSet(*logLevel, std::move(*target), std::move(*computerUUID), *uid, *gid, *uploadInParallel,
                        *thinBackups);
}

Result<void> BackupParamSet::writeTo(BufferedOutputStream& os) const {
  if (auto r = IntegerIO::writeInt32(logLevel_, os); !r) return r;
  if (auto r = target_.writeTo(os); !r) return r;
  if (auto r = StringIO::write(computerUUID_ ? std::optional<std::string_view>(*computerUUID_) : std::nullopt, os); !r)
    return r;
  if (auto r = IntegerIO::writeUInt32(targetUID_, os); !r) return r;
  if (auto r = IntegerIO::writeUInt32(targetGID_, os); !r) return r;
  if (auto r = BooleanIO::write(uploadInParallel_, os); !r) return r;
  return BooleanIO::write(thinBackups_, os);
}

}  // namespace vog
