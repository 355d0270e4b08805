#include "repository/HeadsWritten.h"

#include <span>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

constexpr std::string_view kHeader = "heads written 1";

std::string headText(const BlobKey& head) { return head.sha1() + (head.stretchEncryptionKey() ? "Y" : ""); }

// nullopt for anything but the record's own form.
std::optional<std::vector<HeadsWritten::Written>> parse(std::string_view text) {
  std::vector<HeadsWritten::Written> heads;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (line != kHeader) return std::nullopt;
      first = false;
      continue;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space < 40 || space > 41) return std::nullopt;
    const std::string_view head = line.substr(0, space);
    const bool stretched = head.size() == 41;
    if (stretched && head[40] != 'Y') return std::nullopt;
    auto key = BlobKey::createWithSHA1(std::string(head.substr(0, 40)), StorageType::S3, stretched, false);
    if (!key) return std::nullopt;
    std::string_view rest = line.substr(space + 1);
    bool damaged = false;
    if (rest.ends_with(" damaged")) {
      damaged = true;
      rest.remove_suffix(std::string_view(" damaged").size());
    }
    std::string version(rest);
    if (version.empty() || version.find_first_of(" \r\t") != std::string::npos) return std::nullopt;
    if (version == "-") version.clear();
    heads.push_back(HeadsWritten::Written{std::move(*key), std::move(version), damaged});
  }
  if (first) return std::nullopt;
  return heads;
}

}  // namespace

HeadsWritten::HeadsWritten(std::string_view targetUUID, std::string_view computerUUID, std::string_view bucketUUID)
    : path_(fmt::format("{}/{}/{}/headswritten-{}.txt", UserLibrary::vogCachePath(), targetUUID, computerUUID,
                        bucketUUID)) {}

Result<std::vector<HeadsWritten::Written>> HeadsWritten::heads() const {
  auto stored = LocalCacheFile::read(path_, kMaximumFileSize);
  if (!stored) {
    if (LocalCacheFile::isNotARegularFileError(stored.error())) return std::unexpected(stored.error());
    LogError("failed to read {}: {}", path_, stored.error().description());
    return std::vector<Written>();
  }
  if (!*stored) return std::vector<Written>();
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()));
  if (!parsed) {
    LogWarn("{} is damaged; it counts as no heads written here", path_);
    return std::vector<Written>();
  }
  return std::move(*parsed);
}

Result<std::optional<HeadsWritten::Written>> HeadsWritten::last() const {
  VOG_TRY(all, heads());
  if (all.empty()) return std::optional<Written>();
  return std::optional<Written>(std::move(all.back()));
}

Result<bool> HeadsWritten::wasWrittenBefore(const BlobKey& head, const BlobKey& later) const {
  VOG_TRY(all, heads());
  std::optional<std::size_t> lastOfLater;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].head.isEqualToBlobKey(later)) lastOfLater = i;
  }
  if (!lastOfLater) return false;
  for (std::size_t i = 0; i < *lastOfLater; ++i) {
    if (all[i].head.isEqualToBlobKey(head)) return true;
  }
  return false;
}

Result<void> HeadsWritten::store(const std::vector<Written>& heads) const {
  std::string text = fmt::format("{}\n", kHeader);
  const std::size_t from = heads.size() > kMaximumHeads ? heads.size() - kMaximumHeads : 0;
  for (std::size_t i = from; i < heads.size(); ++i) {
    text += fmt::format("{} {}{}\n", headText(heads[i].head), heads[i].version.empty() ? "-" : heads[i].version,
                        heads[i].damaged ? " damaged" : "");
  }
  return LocalCacheFile::write(
      path_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void> HeadsWritten::noteWriting(const BlobKey& head) const {
  VOG_TRY(all, heads());
  all.push_back(Written{head, {}});
  return store(all);
}

Result<void> HeadsWritten::noteWritten(const BlobKey& head, std::string_view version) const {
  VOG_TRY(all, heads());
  // A version is one token of the record; one that is not is kept as none.
  const bool usable = !version.empty() && version.find_first_of(" \r\n\t") == std::string_view::npos;
  if (all.empty() || !all.back().head.isEqualToBlobKey(head)) all.push_back(Written{head, {}});
  all.back().version = usable ? std::string(version) : std::string();
  return store(all);
}

Result<void> HeadsWritten::noteDamaged(const BlobKey& head) const {
  VOG_TRY(all, heads());
  if (all.empty() || !all.back().head.isEqualToBlobKey(head)) all.push_back(Written{head, {}});
  all.back().damaged = true;
  return store(all);
}

Result<void> HeadsWritten::noteRefused(const BlobKey& head) const {
  VOG_TRY(all, heads());
  if (all.empty() || !all.back().head.isEqualToBlobKey(head)) return {};
  all.pop_back();
  return store(all);
}

}  // namespace vog
