// Where a backup reads every file of a folder again, whatever the files'
// times say: on tmpfs and the like, and on an overlay whose upper layer is
// on one or cannot be identified (a container's root file system, whose
// upper layer is a folder of the host). Tests of what the times vouch for
// have nothing to test there and skip, with the reason; the test command
// names the way out (TMPDIR on a disk).
#pragma once
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vog::test {

// The reason as a backup words it ("on a file system whose times may not
// show a change (tmpfs)"); empty where the times of the folder's files show
// their writes, and with butTmpfs also where the folder is on tmpfs itself
// (for a test that expects what happens there).
std::string whyEveryFileIsReadAgainIn(const std::filesystem::path& folder, bool butTmpfs = false);

}  // namespace vog::test

// Skips the running test where the files of folder are read by every backup.
#define VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(folder) VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN_IF(folder, false)
// The same but on tmpfs itself, which the test expects.
#define VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN_BUT_ON_TMPFS(folder) \
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN_IF(folder, true)
#define VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN_IF(folder, butTmpfs)                                                  \
  do {                                                                                                                \
    if (const std::string vogWhy = ::vog::test::whyEveryFileIsReadAgainIn(folder, butTmpfs); !vogWhy.empty()) {       \
      GTEST_SKIP() << "every backup reads every file of the scratch folder " << std::filesystem::path(folder) << ", " \
                   << vogWhy << ": TMPDIR on a disk tests this";                                                      \
    }                                                                                                                 \
  } while (0)
