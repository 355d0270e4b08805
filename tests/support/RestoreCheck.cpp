#include "support/RestoreCheck.h"

#include <fmt/format.h>

#include "support/TestPaths.h"

namespace vog::test {

int restoreCheckAtS3(int port, std::string_view bucket, std::string_view password, std::string_view computerUUID,
                     std::string_view folderUUID, const std::filesystem::path& source, std::string* output,
                     std::string_view more) {
  int status = -1;
  *output = runCommand(
      fmt::format("RESTORE_CHECK_PASSWORD={} python3 {} --s3 http://127.0.0.1:{} --endpoint-path '/{}' "
                  "--computer {} --bucket {} --source {} {} 2>&1",
                  test::shellQuoted(password), test::shellQuoted((supportDir() / "restore_check.py").string()), port,
                  bucket, computerUUID, folderUUID, test::shellQuoted(source.string()), more),
      &status);
  return status;
}

}  // namespace vog::test
