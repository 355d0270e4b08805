#include "engine/ValidationLossRecord.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

constexpr std::string_view kLossesHeader = "validation losses 2";
// The form that named the head alone.
constexpr std::string_view kEarlierLossesHeader = "unreadable head 1";
// A line is 40 hex digits, a space and at most 20 digits and a sign.
constexpr std::uint64_t kMaximumFileSize = 256 + ValidationLossRecord::kMaximumObjects * 64;

bool isLostSHA1Text(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The objects a record names with their first times; empty for a record of
// the earlier form, nullopt for one that is damaged.
std::optional<std::unordered_map<std::string, std::int64_t>> parseLosses(std::string_view text) {
  auto line = [&text]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view taken = text.substr(0, end);
    text.remove_prefix(end + 1);
    return taken;
  };
  const auto header = line();
  if (!header) return std::nullopt;
  std::unordered_map<std::string, std::int64_t> objects;
  if (*header == kEarlierLossesHeader) return objects;
  if (*header != kLossesHeader || !line()) return std::nullopt;
  while (!text.empty()) {
    const auto entry = line();
    if (!entry) return std::nullopt;
    const std::size_t space = entry->find(' ');
    if (space == std::string_view::npos || !isLostSHA1Text(entry->substr(0, space))) return std::nullopt;
    const std::string_view seconds = entry->substr(space + 1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
    if (error != std::errc() || end != seconds.data() + seconds.size()) return std::nullopt;
    objects.emplace(std::string(entry->substr(0, space)), value);
  }
  return objects;
}

}  // namespace

ValidationLossRecord::ValidationLossRecord(std::string_view targetUUID, std::string_view computerUUID,
                                           std::string_view bucketUUID)
    : path_(fmt::format("{}/{}/{}/validationlosses-{}.txt", UserLibrary::vogCachePath(), targetUUID, computerUUID,
                        bucketUUID)) {}

Result<Date> ValidationLossRecord::note(std::string_view head, const std::set<std::string>& missing, Date now) const {
  std::unordered_map<std::string, std::int64_t> recorded;
  auto stored = LocalCacheFile::read(path_, kMaximumFileSize);
  if (!stored) {
    if (LocalCacheFile::isNotARegularFileError(stored.error())) return std::unexpected(stored.error());
    // Without it, every object counts as first found missing now: later.
    LogError("failed to read {}: {}", path_, stored.error().description());
  } else if (*stored) {
    auto parsed = parseLosses(std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()));
    if (parsed) {
      recorded = std::move(*parsed);
    } else {
      LogWarn("{} is damaged; every object found missing counts as first found missing now", path_);
    }
  }
  const auto nowSeconds = static_cast<std::int64_t>(now.timeIntervalSince1970());
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  std::string text = fmt::format("{}\n{}\n", kLossesHeader, head);
  text.reserve(text.size() + missing.size() * 52);
  for (const std::string& sha1 : missing) {
    auto it = recorded.find(sha1);
    // A first time after now was dated by a clock that ran ahead and was
    // set right since: kept, it would hold the rewrite off until the clock
    // caught up with it.
    const std::int64_t first = it != recorded.end() && it->second <= nowSeconds ? it->second : nowSeconds;
    latest = std::max(latest, first);
    text += fmt::format("{} {}\n", sha1, first);
  }
  if (missing.empty()) latest = nowSeconds;
  VOG_TRYV(LocalCacheFile::write(
      path_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return Date::fromSeconds(static_cast<double>(latest));
}

Result<void> ValidationLossRecord::clear() const { return LocalCacheFile::remove(path_); }

}  // namespace vog
