#include "repository/CommitFailedFile.h"

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/StringIO.h"
#include "repository/Try.h"

namespace vog {

Result<CommitFailedFile> CommitFailedFile::createWithInputStream(BufferedInputStream& is) {
  VOG_TRY(path, StringIO::read(is));
  VOG_TRY(message, StringIO::read(is));
  return CommitFailedFile(path.value_or(""), message.value_or(""));
}

void CommitFailedFile::writeTo(Bytes& data) const {
  StringIO::write(path_, data);
  StringIO::write(errorMessage_, data);
}

}  // namespace vog
