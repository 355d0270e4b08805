// FreshListingNote is this computer's note that its cached object lists of
// one destination were read afresh from the destination while certain
// folders had no head there: "<cache folder>/<target UUID>/<computer UUID>/
// freshlisting.txt". A job with a folder without a head does not trust the
// cached lists (the folder's set may have been deleted, and the lists name
// what went with it) and lists the destination; while those folders still
// have no head, that listing spares the next jobs one at their start, so a
// folder whose disk is not mounted, or whose path is gone, does not make
// every job list the destination again. It spares nothing to a folder that
// is backed up: objects may have been removed since, and such a folder
// lists the destination before it stores anything, once a job.
//
// The note names each list file by what a removal or a new file in its
// place changes and appends do not (device, inode, birth time): a list
// removed (a salt put back removes it), replaced or rewritten by anyone,
// this program's earlier versions included, leaves a note that vouches for
// nothing. A job takes the note away before it can move a head and writes
// it anew at its end, so a job cut short leaves none. Text, one item a
// line; the first line names the form. Versions that spared the listing to
// a folder being backed up took only the first form, and take a note of
// this one for damaged (they list the destination). Not thread-safe; one
// job at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Error.h"

namespace vog {

class FreshListingNote {
 public:
  // A note larger than this is not read (it vouches for nothing).
  static constexpr std::uint64_t kMaximumFileSize = 1024 * 1024;

  // One list file as the file system knows it.
  struct ListIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Birth time; 0 where the file system keeps none.
    std::int64_t bornSeconds = 0;
    std::uint32_t bornNanoseconds = 0;
    bool operator==(const ListIdentity&) const = default;
  };

  // The note of the lists at `listPaths` (in a fixed order: the same lists
  // in the same order at every job).
  FreshListingNote(std::string_view targetUUID, std::string_view computerUUID, std::vector<std::string> listPaths);

  static std::string pathForTargetUUID(std::string_view targetUUID, std::string_view computerUUID);
  const std::string& path() const { return path_; }

  // Reads the note and removes it. The folders it vouches for: none when
  // there is no note, it is damaged, it names other lists than those there
  // now, or it cannot be removed. Anything in its place but a regular file
  // fails, naming the path.
  [[nodiscard]] Result<std::set<std::string>> take() const;
  // The lists as they are now; nullopt when one is missing or no regular file.
  std::optional<std::vector<ListIdentity>> listIdentities() const;
  // Notes that the lists, as they were then, were read afresh while these
  // folders had no head.
  [[nodiscard]] Result<void> write(const std::vector<ListIdentity>& lists, const std::set<std::string>& folders) const;

 private:
  std::string path_;
  std::vector<std::string> listPaths_;
};

}  // namespace vog
