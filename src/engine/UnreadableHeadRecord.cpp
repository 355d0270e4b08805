#include "engine/UnreadableHeadRecord.h"

#include <charconv>
#include <span>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

constexpr std::string_view kHeader = "unreadable head 1";

struct Recorded {
  std::string head;
  Date firstSeen;
};

// "<header>\n<head>\n<seconds>\n"; nullopt for anything else.
std::optional<Recorded> parse(std::string_view text) {
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(lines[2].data(), lines[2].data() + lines[2].size(), seconds);
  if (!text.empty() || lines[0] != kHeader || lines[1].empty() || error != std::errc() ||
      end != lines[2].data() + lines[2].size()) {
    return std::nullopt;
  }
  return Recorded{std::string(lines[1]), Date::fromSeconds(static_cast<double>(seconds))};
}

}  // namespace

UnreadableHeadRecord::UnreadableHeadRecord(std::string_view targetUUID, std::string_view computerUUID,
                                           std::string_view bucketUUID, std::string_view name)
    : path_(
          fmt::format("{}/{}/{}/{}-{}.txt", UserLibrary::vogCachePath(), targetUUID, computerUUID, name, bucketUUID)) {}

Result<std::optional<Date>> UnreadableHeadRecord::firstSeen(std::string_view head) const {
  auto stored = LocalCacheFile::read(path_, kMaximumFileSize);
  if (!stored) {
    if (LocalCacheFile::isNotARegularFileError(stored.error())) return std::unexpected(stored.error());
    // Without it, the head counts as first seen unreadable now: later.
    LogError("failed to read {}: {}", path_, stored.error().description());
    return std::optional<Date>();
  }
  if (!*stored) return std::optional<Date>();
  const auto recorded = parse(std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()));
  if (!recorded) {
    LogWarn("{} is damaged; the head counts as first seen unreadable now", path_);
    return std::optional<Date>();
  }
  if (recorded->head != head) return std::optional<Date>();
  return std::optional<Date>(recorded->firstSeen);
}

Result<Date> UnreadableHeadRecord::note(std::string_view head, Date now) const {
  VOG_TRY(first, firstSeen(head));
  // A first sighting later than now was dated by a clock that ran ahead
  // and was set right since: kept, it would hold the repair off until the
  // clock caught up with it (years, perhaps). Dated afresh instead.
  if (first && !(now < *first)) return *first;
  if (first) LogWarn("{} dates the head's first sighting after now; dating it now", path_);
  const std::string text =
      fmt::format("{}\n{}\n{}\n", kHeader, head, static_cast<std::int64_t>(now.timeIntervalSince1970()));
  VOG_TRYV(LocalCacheFile::write(
      path_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return now;
}

Result<void> UnreadableHeadRecord::clear() const { return LocalCacheFile::remove(path_); }

}  // namespace vog
