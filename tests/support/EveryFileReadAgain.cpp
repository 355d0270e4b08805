/*
 * Opens the folder as a bare path handle, has WriterVisibility judge that descriptor, and words a
 * verdict that times miss mapped writes as the backup would; a folder that cannot be opened is
 * judged as descriptor -1.
 */
#include "support/EveryFileReadAgain.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/RereadReason.h"
#include "engine/WriterVisibility.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog::test {

std::string whyEveryFileIsReadAgainIn(const std::filesystem::path& folder, bool butTmpfs) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const WriterVisibility::Verdict verdict = WriterVisibility::ofDescriptor(fd ? fd.get() : -1);
  if (!verdict.timesMissMappedWrites) return {};
  if (butTmpfs && verdict.cause == WriterVisibility::Cause::kTmpfs) return {};
  return std::string(RereadReason::phrase(RereadReason::kTimesMissWrites, verdict.cause));
}

}  // namespace vog::test
