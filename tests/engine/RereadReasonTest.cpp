// Why a file is read again by every backup, in words that name what is
// known of its file system: the memory file system, an overlay's upper
// layer, or that the layer or the file system could not be told.
#include "engine/RereadReason.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace vog {
namespace {

using Cause = WriterVisibility::Cause;

TEST(RereadReasonTest, AFileSystemsReasonNamesWhatIsKnownOfIt) {
  struct Case {
    Cause cause;
    std::string_view named;
  } cases[] = {
      {Cause::kTmpfs, "(tmpfs)"},
      {Cause::kRamfs, "(ramfs)"},
      {Cause::kHugetlbfs, "(hugetlbfs)"},
      {Cause::kOverlayOnTmpfs, "an overlay whose upper layer is on tmpfs"},
      {Cause::kOverlayOnRamfs, "an overlay whose upper layer is on ramfs"},
      {Cause::kOverlayOnHugetlbfs, "an overlay whose upper layer is on hugetlbfs"},
      {Cause::kOverlayUpperNotFound, "an overlay whose upper layer could not be identified"},
      {Cause::kOverlayUpperPathNewer, "its path leads into a later mount"},
      {Cause::kOverlayUpperNotTheLayer, "its path leads to another folder"},
      {Cause::kNotAsked, "could not be asked"},
  };
  std::set<std::string_view> phrases;
  for (const Case& c : cases) {
    const std::string_view phrase = RereadReason::phrase(RereadReason::kTimesMissWrites, c.cause);
    EXPECT_NE(phrase.find(c.named), std::string_view::npos) << phrase;
    // Only what is on tmpfs says so.
    const bool onTmpfs = c.cause == Cause::kTmpfs || c.cause == Cause::kOverlayOnTmpfs;
    EXPECT_EQ(phrase.find("tmpfs") != std::string_view::npos, onTmpfs) << phrase;
    phrases.insert(phrase);
  }
  EXPECT_EQ(phrases.size(), std::size(cases));
  // The other kinds keep their one phrase whatever the file system.
  EXPECT_EQ(RereadReason::phrase(RereadReason::kWriterSeen, Cause::kTmpfs),
            "open for writing or mapped by another program");
}

}  // namespace
}  // namespace vog
