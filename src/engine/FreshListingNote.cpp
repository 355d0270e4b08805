/*
 * Stores and checks a small text file that ties a set of folder UUIDs to the exact list files on
 * disk. A caller gets identities from listIdentities and hands them to write; a later take parses
 * them and compares them with the files as they are then. Doubt about the contents leads to an
 * empty set, which costs only another listing, while something other than a regular file in the
 * note's place is an error. The note is removed before it is parsed, so it serves one take at
 * most.
 */
#include "engine/FreshListingNote.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <span>

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

constexpr std::string_view kFileName = "freshlisting.txt";
// The form written. The first form says the same, but versions that read
// it trusted it for folders being backed up; they must not take this one.
constexpr std::string_view kHeader = "fresh listing 2";
// Accepted by take but not written; the lines after either header are parsed alike.
constexpr std::string_view kFirstFormHeader = "fresh listing 1";
constexpr std::string_view kListPrefix = "list ";
constexpr std::string_view kFolderPrefix = "folder ";

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  // The whole text must be used up, so "12x" and an empty field fail, as do a number too large for
  // its type and a minus sign for an unsigned one.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "<device> <inode> <born seconds> <born nanoseconds>".
std::optional<FreshListingNote::ListIdentity> parseIdentity(std::string_view text) {
  FreshListingNote::ListIdentity identity;
  std::string_view fields[4];
  for (std::string_view& field : fields) {
    // Each pass cuts off one field. "1 2 3" leaves the fourth field empty, which parseNumber
    // rejects, and "1 2 3 4 5" leaves "5" over, which the check for remaining text rejects.
    const std::size_t space = text.find(' ');
    field = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  if (!text.empty() || !parseNumber(fields[0], identity.device) || !parseNumber(fields[1], identity.inode) ||
      !parseNumber(fields[2], identity.bornSeconds) || !parseNumber(fields[3], identity.bornNanoseconds)) {
    return std::nullopt;
  }
  return identity;
}

}  // namespace

FreshListingNote::FreshListingNote(std::string_view targetUUID, std::string_view computerUUID,
                                   std::vector<std::string> listPaths)
    : path_(pathForTargetUUID(targetUUID, computerUUID)), listPaths_(std::move(listPaths)) {}

std::string FreshListingNote::pathForTargetUUID(std::string_view targetUUID, std::string_view computerUUID) {
  return fmt::format("{}/{}/{}/{}", UserLibrary::vogCachePath(), targetUUID, computerUUID, kFileName);
}

std::optional<std::vector<FreshListingNote::ListIdentity>> FreshListingNote::listIdentities() const {
  std::vector<ListIdentity> identities;
  for (const std::string& path : listPaths_) {
    struct statx stx {};
    // A symbolic link is not followed and so does not pass as a regular file. One list that fails
    // here voids the whole result, since a partial one could not be compared by position.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0 ||
        !S_ISREG(stx.stx_mode)) {
      return std::nullopt;
    }
    ListIdentity identity;
    // Major number in the upper 32 bits, minor in the lower: 8 and 1 give 34359738369.
    identity.device = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
    identity.inode = stx.stx_ino;
    // Without a birth time both fields stay 0 when noting and when comparing, so the match then
    // rests on device and inode.
    if ((stx.stx_mask & STATX_BTIME) != 0) {
      identity.bornSeconds = stx.stx_btime.tv_sec;
      identity.bornNanoseconds = stx.stx_btime.tv_nsec;
    }
    identities.push_back(identity);
  }
  return identities;
}

// Reads, removes, parses and compares, in that order. Read and remove failures are logged and give
// an empty set, except when the path holds something other than a regular file.
Result<std::set<std::string>> FreshListingNote::take() const {
  auto stored = LocalCacheFile::read(path_, kMaximumFileSize);
  if (!stored) {
    if (LocalCacheFile::isNotARegularFileError(stored.error())) return std::unexpected(stored.error());
    LogError("failed to read {}: {}", path_, stored.error().description());
    return std::set<std::string>();
  }
  if (!*stored) return std::set<std::string>();
  // Gone before the job can move a head: a job cut short leaves no note
  // that vouches for a folder whose head it wrote.
  if (auto removed = LocalCacheFile::remove(path_); !removed) {
    if (LocalCacheFile::isNotARegularFileError(removed.error())) return std::unexpected(removed.error());
    LogError("failed to delete {}: {}", path_, removed.error().description());
    // A note that could not be deleted would outlast this job, so its folders are not used even
    // though it was read.
    return std::set<std::string>();
  }
  const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  std::vector<ListIdentity> lists;
  std::set<std::string> folders;
  bool damaged = false;
  std::size_t start = 0;
  for (std::size_t number = 0; start < text.size() && !damaged; ++number) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts. With one, start equals the size and the loop
    // ends without seeing an empty line; an empty line in the middle counts as damage.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (number == 0) {
      damaged = line != kHeader && line != kFirstFormHeader;
    } else if (line.starts_with(kListPrefix)) {
      const auto identity = parseIdentity(line.substr(kListPrefix.size()));
      damaged = !identity;
      if (identity) lists.push_back(*identity);
    } else if (line.starts_with(kFolderPrefix) && UUIDShape::isUUID(line.substr(kFolderPrefix.size()))) {
      folders.emplace(line.substr(kFolderPrefix.size()));
    } else {
      damaged = true;
    }
  }
  // A note without a list line is refused too, as it would equal the empty result for an object
  // made with no list paths. An empty file ends here as well.
  if (damaged || lists.empty()) {
    LogWarn("{} is damaged; the object list is read afresh", path_);
    return std::set<std::string>();
  }
  // A missing list gives nullopt, which differs from any vector, so it counts as a change. The
  // order matters too: the same lists in another order do not match.
  if (listIdentities() != lists) {
    LogInfo("the object list was removed or replaced since {} was written", path_);
    return std::set<std::string>();
  }
  return folders;
}

// Takes the identities from the caller instead of reading them here: a list replaced since they
// were taken then fails the comparison in the next take. Nothing is checked on writing, but take
// rejects the whole note if it has no list or a folder that is not a UUID.
Result<void> FreshListingNote::write(const std::vector<ListIdentity>& lists,
                                     const std::set<std::string>& folders) const {
  std::string text = fmt::format("{}\n", kHeader);
  for (const ListIdentity& list : lists) {
    text +=
        fmt::format("{}{} {} {} {}\n", kListPrefix, list.device, list.inode, list.bornSeconds, list.bornNanoseconds);
  }
  for (const std::string& folder : folders) text += fmt::format("{}{}\n", kFolderPrefix, folder);
  return LocalCacheFile::write(
      path_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vog
