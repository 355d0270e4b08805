#include "repository/BlobKeyIO.h"

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "repository/Try.h"

namespace vog {

void BlobKeyIO::write(const BlobKey* key, Bytes& to) {
  if (key == nullptr) {
    StringIO::write(std::nullopt, to);
    BooleanIO::write(false, to);
    IntegerIO::writeUInt32(0, to);
    StringIO::write(std::nullopt, to);
    IntegerIO::writeUInt64(0, to);
    DateIO::write(std::nullopt, to);
    return;
  }
  StringIO::write(key->sha1(), to);
  BooleanIO::write(key->stretchEncryptionKey(), to);
  IntegerIO::writeUInt32(key->storageType(), to);
  StringIO::write(key->archiveId(), to);
  IntegerIO::writeUInt64(key->archiveSize(), to);
  DateIO::write(key->archiveUploadedDate(), to);
}

Result<void> BlobKeyIO::write(const BlobKey* key, BufferedOutputStream& os) {
  Bytes bytes;
  write(key, bytes);
  return os.writeFully(bytes);
}

Result<std::optional<BlobKey>> BlobKeyIO::read(BufferedInputStream& is, std::int32_t treeVersion, bool compressed) {
  VOG_TRY(sha1, StringIO::read(is));
  bool stretch = false;
  std::uint32_t storageType = BlobKey::kStorageTypeS3;
  std::optional<std::string> archiveId;
  std::uint64_t archiveSize = 0;
  std::optional<Date> uploaded;
  if (treeVersion >= 14) {
    VOG_TRY(s, BooleanIO::read(is));
    stretch = s;
  }
  if (treeVersion >= 17) {
    VOG_TRY(type, IntegerIO::readUInt32(is));
    VOG_TRY(id, StringIO::read(is));
    VOG_TRY(size, IntegerIO::readUInt64(is));
    VOG_TRY(date, DateIO::read(is));
    storageType = type;
    archiveId = std::move(id);
    archiveSize = size;
    uploaded = date;
  }
  if (!sha1) return std::optional<BlobKey>();
  VOG_TRY(key, BlobKey::createWithStorageType(storageType, std::move(archiveId), archiveSize, uploaded, *sha1, stretch,
                                              compressed));
  return std::optional<BlobKey>(std::move(key));
}

}  // namespace vog
