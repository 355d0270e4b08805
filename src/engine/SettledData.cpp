#include "engine/SettledData.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

double fileTimeSeconds(std::int64_t sec, std::int64_t nsec) {
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

bool settledBefore(double mtime, double ctime, const Date& reference) {
  const double settled = reference.timeIntervalSince1970() - SettledData::kSlackSeconds;
  return mtime < settled && ctime < settled;
}

// "<tree SHA-1> <milliseconds since 1970>\n"
constexpr std::uint64_t kMaximumRecordSize = 256;

}  // namespace

bool SettledData::wasSettledWhenRead(const Node& node, std::optional<Date> walkStart) {
  if (!walkStart) return false;
  return settledBefore(fileTimeSeconds(node.mtime_sec(), node.mtime_nsec()),
                       fileTimeSeconds(node.ctime_sec(), node.ctime_nsec()), *walkStart);
}

bool SettledData::wasSettledWhenRead(const struct stat& st, const Date& walkStart) {
  return settledBefore(fileTimeSeconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                       fileTimeSeconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec), walkStart);
}

bool SettledData::canTakeOverData(const Node& node, const struct stat& st, std::optional<Date> reference) {
  return node.dataMatchesStat(st) && wasSettledWhenRead(node, reference);
}

std::string SettledData::recordPath(const BucketView& bucket) {
  return fmt::format("{}/{}/{}/settled/{}", UserLibrary::vogCachePath(), bucket.target().targetUUID(),
                     bucket.computerUUID(), bucket.bucketUUID());
}

std::optional<Date> SettledData::referenceDate(const BucketView& bucket, const std::optional<Commit>& commit,
                                               const Date& notAfter) {
  if (!commit) return std::nullopt;
  const Date own = commit->creationDate();
  auto stored = LocalCacheFile::read(recordPath(bucket), kMaximumRecordSize);
  if (!stored || !*stored) return own;
  const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || text.substr(0, space) != commit->treeBlobKey().sha1()) return own;
  std::int64_t millis = 0;
  const char* first = text.data() + space + 1;
  const char* last = text.data() + text.size();
  if (last > first && last[-1] == '\n') --last;
  auto [end, ec] = std::from_chars(first, last, millis);
  if (ec != std::errc() || end != last) return own;
  const Date recorded = Date::fromMillis(millis);
  if (recorded.millisSince1970() <= own.millisSince1970() || recorded.millisSince1970() > notAfter.millisSince1970()) {
    return own;
  }
  return recorded;
}

void SettledData::recordSettledTree(const BucketView& bucket, const BlobKey& tree, const Date& walkStart) {
  const std::string text = fmt::format("{} {}\n", tree.sha1(), walkStart.millisSince1970());
  const std::string path = recordPath(bucket);
  if (auto written = LocalCacheFile::write(
          path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !written) {
    LogError("failed to write {}: {}", path, written.error().description());
  }
}

}  // namespace vog
