#include "repository/CommitFailedFile.h"

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/ByteText.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<CommitFailedFile> CommitFailedFile::createWithInputStream(BufferedInputStream& is) {
  // The path is a file path: bytes, in the reversible UTF-8 form.
  VOG_TRY(path, StringIO::readBytes(is));
  VOG_TRY(message, StringIO::read(is));
  return CommitFailedFile(ByteText::decode(path.value_or("")), message.value_or(""));
}

void CommitFailedFile::writeTo(Bytes& data) const {
  StringIO::write(ByteText::encode(path_), data);
  StringIO::write(errorMessage_, data);
}

}  // namespace vog
