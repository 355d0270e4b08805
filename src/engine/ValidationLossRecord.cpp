/*
 * Tracks missing objects by two running counters, validations and backups, and stamps each object
 * with their values when it was first found missing. An object whose backup stamp equals the
 * current backup counter has seen no backup since; that one comparison drives note(),
 * objectsToStoreAgain() and noteBackup(). Each call reads the file afresh, and changes are written
 * back whole in the newest form. The expected cycle is a validation calling note(), a backup
 * fetching the objects to store and then calling noteBackup(), and the next validation weighing
 * what is still missing.
 */
#include "engine/ValidationLossRecord.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

// The only form written; the two below are only read, and a record in one of them is converted
// when it is next rewritten.
constexpr std::string_view kLossesHeader = "validation losses 3";
// The form that dated each object by this computer's clock.
constexpr std::string_view kDatedLossesHeader = "validation losses 2";
// The form that named the head alone.
constexpr std::string_view kEarlierLossesHeader = "unreadable head 1";
// A line is 40 hex digits and two counts of at most 20 digits, with spaces.
constexpr std::uint64_t kMaximumFileSize = 256 + ValidationLossRecord::kMaximumObjects * 96;

// Only lowercase digits pass. One uppercase digit in an entry makes parseLosses() reject the whole
// record.
bool isLostSHA1Text(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The whole text must be an unsigned number: "", "-1", "7x" and values above 64 bits give nullopt.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Two counts separated by one space.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseCounts(std::string_view text) {
  // The split is at the first space, so in "3 2 1" the second part is "2 1", which parseCount()
  // refuses.
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto first = parseCount(text.substr(0, space));
  auto second = parseCount(text.substr(space + 1));
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

// In a parsed record no object's counts exceed the totals here, so a backup count is either equal
// to `backups` (none since) or below it.
struct Losses {
  std::uint64_t validations = 0;
  std::uint64_t backups = 0;
  // Each object with the validation and backup counts when first found missing.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> objects;
};

// The record's losses; empty for one of the form that names no objects,
// nullopt for one that is damaged.
std::optional<Losses> parseLosses(std::string_view text) {
  // Takes one line off the front of `text`. A last line without its line end gives nullopt, so a
  // file cut short there counts as damaged.
  auto line = [&text]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view taken = text.substr(0, end);
    text.remove_prefix(end + 1);
    return taken;
  };
  const auto header = line();
  if (!header) return std::nullopt;
  Losses losses;
  if (*header == kEarlierLossesHeader) return losses;
  const bool dated = *header == kDatedLossesHeader;
  // The call to line() skips the head, which the losses do not need; it runs only once the header
  // is known to be good.
  if ((!dated && *header != kLossesHeader) || !line()) return std::nullopt;
  if (dated) {
    // Found missing by one validation; no backup since counted.
    losses.validations = 1;
  } else {
    const auto counts = line();
    if (!counts) return std::nullopt;
    const auto parsed = parseCounts(*counts);
    if (!parsed) return std::nullopt;
    losses.validations = parsed->first;
    losses.backups = parsed->second;
  }
  while (!text.empty()) {
    const auto entry = line();
    if (!entry) return std::nullopt;
    const std::size_t space = entry->find(' ');
    if (space == std::string_view::npos || !isLostSHA1Text(entry->substr(0, space))) return std::nullopt;
    // Entries of the dated form keep this pair, which matches the totals of 1 and 0 set above, so
    // they still await a backup. The time after the space is ignored.
    std::pair<std::uint64_t, std::uint64_t> first{1, 0};
    if (!dated) {
      const auto parsed = parseCounts(entry->substr(space + 1));
      // Counts beyond the record's own were never written by it.
      if (!parsed || parsed->first > losses.validations || parsed->second > losses.backups) return std::nullopt;
      first = *parsed;
    }
    // If an object is listed twice, emplace keeps the first entry.
    losses.objects.emplace(std::string(entry->substr(0, space)), first);
  }
  return losses;
}

}  // namespace

ValidationLossRecord::ValidationLossRecord(std::string_view targetUUID, std::string_view computerUUID,
                                           std::string_view bucketUUID)
    : path_(fmt::format("{}/{}/{}/validationlosses-{}.txt", UserLibrary::vogCachePath(), targetUUID, computerUUID,
                        bucketUUID)) {}

namespace {

// The record at `path`: nullopt without one; a damaged or unreadable one
// is logged and read as none.
Result<std::optional<Losses>> readLosses(const std::string& path) {
  auto stored = LocalCacheFile::read(path, kMaximumFileSize);
  if (!stored) {
    // This error is passed on, where other read failures count as no record: something other than
    // a file in this place is not to be written over.
    if (LocalCacheFile::isNotARegularFileError(stored.error())) return std::unexpected(stored.error());
    LogError("failed to read {}: {}", path, stored.error().description());
    return std::optional<Losses>();
  }
  if (!*stored) return std::optional<Losses>();
  auto parsed = parseLosses(std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()));
  if (!parsed) LogWarn("{} is damaged; every object found missing counts as found missing first now", path);
  return parsed;
}

Result<void> writeLosses(const std::string& path, std::string_view head, const Losses& losses) {
  std::string text = fmt::format("{}\n{}\n{} {}\n", kLossesHeader, head, losses.validations, losses.backups);
  text.reserve(text.size() + losses.objects.size() * 64);
  // The map has no fixed order, so the lines may change places between writes; the parser does not
  // depend on their order.
  for (const auto& [sha1, first] : losses.objects) text += fmt::format("{} {} {}\n", sha1, first.first, first.second);
  return LocalCacheFile::write(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Returns the second line, or an empty string without two complete lines. For "x\nabc\n" the line
// ends are at 1 and 5, so 3 characters from 2 are taken: "abc".
std::string headOf(std::string_view text) {
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return {};
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(text.substr(first + 1, second - first - 1));
}

}  // namespace

Result<ValidationLossRecord::Evidence> ValidationLossRecord::note(std::string_view head,
                                                                 const std::set<std::string>& missing) const {
  VOG_TRY(recorded, readLosses(path_));
  // Without a usable record the counters start from zero, so this validation becomes number 1.
  Losses before = recorded.value_or(Losses{});
  Losses now;
  now.validations = before.validations + 1;
  now.backups = before.backups;
  Evidence evidence;
  // Only objects in `missing` reach `now`; the others lose their stamps. Example: an object found
  // at validation 1 has the stamp 1 0. Validation 2 with no backup between finds 0 equal to 0, so
  // it awaits one. After noteBackup() the counter is 1, and validation 3 counts it in neither
  // field.
  for (const std::string& sha1 : missing) {
    auto it = before.objects.find(sha1);
    if (it == before.objects.end()) {
      now.objects.emplace(sha1, std::pair{now.validations, now.backups});
      ++evidence.firstFoundNow;
      continue;
    }
    if (it->second.second == now.backups) ++evidence.awaitingBackup;
    // The old stamp is carried over unchanged. A fresh one would equal the current backup counter
    // at each validation, and the wait would never end.
    now.objects.emplace(sha1, it->second);
  }
  VOG_TRYV(writeLosses(path_, head, now));
  return evidence;
}

Result<std::set<std::string>> ValidationLossRecord::objectsToStoreAgain() const {
  VOG_TRY(recorded, readLosses(path_));
  std::set<std::string> objects;
  if (!recorded) return objects;
  for (const auto& [sha1, first] : recorded->objects) {
    if (first.second == recorded->backups) objects.insert(sha1);
  }
  return objects;
}

Result<void> ValidationLossRecord::noteBackup() const {
  // Reads the file itself instead of using readLosses(), because the head line is needed to write
  // the record back.
  auto stored = LocalCacheFile::read(path_, kMaximumFileSize);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  auto losses = parseLosses(text);
  if (!losses) return {};
  // With no object waiting, a higher counter would change no later answer, so the file is left
  // alone.
  const bool awaited = std::ranges::any_of(
      losses->objects, [&](const auto& object) { return object.second.second == losses->backups; });
  if (!awaited) return {};
  // One step moves every waiting object on at once: stamps of 2 equal a counter of 2 but not 3.
  // objectsToStoreAgain() is then empty until a validation finds something new, so fetch the set
  // before this call.
  ++losses->backups;
  return writeLosses(path_, headOf(text), *losses);
}

// Both counters go with the file, so an object found missing later starts its wait from the
// beginning.
Result<void> ValidationLossRecord::clear() const { return LocalCacheFile::remove(path_); }

}  // namespace vog
