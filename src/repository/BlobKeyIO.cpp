/*
 * Writes and reads blob keys as a run of fields whose order both sides must share: SHA-1 text,
 * stretched flag, storage type, archive id, archive size, upload date. Writing uses the full
 * layout, while reading takes the flag only from tree version 14 on and the type and archive
 * fields from 17 on. The stream overloads wrap the others: the writing one gathers the bytes and
 * hands them over in one go, the reading one runs a record reader and returns the failure it kept.
 */
#include "repository/BlobKeyIO.h"

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/RecordReader.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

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
  IntegerIO::writeUInt32(storageTypeValue(key->storageType()), to);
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
  RecordReader reader(is);
  auto key = read(reader, treeVersion, compressed);
  // The failure has to be tested here, since nullopt alone also stands for an absent key.
  if (reader.failed()) return std::unexpected(reader.error());
  return key;
}

std::optional<BlobKey> BlobKeyIO::read(RecordReader& reader, std::int32_t treeVersion, bool compressed) {
  // Nearly every key holds 40 hex digits: those are turned into bytes where
  // they lie in the stream's buffer. Anything else takes the general path,
  // which gives the same key or the same error.
  constexpr std::size_t kSHA1TextLength = 40;
  // One presence byte, eight length bytes and the digits: 1 + 8 + 40 = 49 bytes, so the text
  // starts at offset 9.
  constexpr std::size_t kSHA1FieldLength = 1 + 8 + kSHA1TextLength;
  BlobKey::SHA1Bytes bytes{};
  bool haveBytes = false;
  std::optional<std::string> sha1;
  if (!reader.failed()) {
    const auto buffered = reader.stream().buffered();
    if (buffered.size() >= kSHA1FieldLength && buffered[0] != 0 &&
        IntegerIO::getUInt64(buffered.data() + 1) == kSHA1TextLength &&
        StringExtra::hexToBytes(
            std::string_view(reinterpret_cast<const char*>(buffered.data() + 9), kSHA1TextLength), bytes)) {
      // Skipped only once all the checks have passed; until then nothing is consumed, and the
      // general path can read the same field from its start.
      reader.stream().skipBuffered(kSHA1FieldLength);
      haveBytes = true;
    }
  }
  if (!haveBytes) sha1 = reader.string();
  bool stretch = false;
  std::uint32_t storedType = storageTypeValue(StorageType::S3);
  std::optional<std::string> archiveId;
  std::uint64_t archiveSize = 0;
  std::optional<Date> uploaded;
  if (treeVersion >= 14) stretch = reader.boolean();
  if (treeVersion >= 17) {
    storedType = reader.u32();
    archiveId = reader.string();
    archiveSize = reader.u64();
    if (reader.boolean()) uploaded = Date::fromMillis(reader.i64());
  }
  // An absent SHA-1 is acted on only after the other fields have been read, so the stream stands
  // behind the whole key and the next field is read from the right place.
  if (reader.failed()) return std::nullopt;
  // An absent key is written with type 0; a present one must name a type.
  if (!haveBytes && !sha1) return std::nullopt;
  auto storageType = storageTypeFromValue(storedType);
  if (!storageType) {
    reader.setError(storageType.error());
    return std::nullopt;
  }
  if (haveBytes) return BlobKey(*storageType, std::move(archiveId), archiveSize, uploaded, bytes, stretch, compressed);
  auto key = BlobKey::createWithStorageType(*storageType, std::move(archiveId), archiveSize, uploaded, *sha1, stretch,
                                            compressed);
  if (!key) {
    reader.setError(key.error());
    return std::nullopt;
  }
  return std::move(*key);
}

}  // namespace vog
