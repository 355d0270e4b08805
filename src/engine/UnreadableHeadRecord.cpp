/*
 * Stores one head with a first-seen time and a job count in a small text file, and decides from
 * the count when that head is given up. note() reads the old record through firstSeen(), adjusts
 * it and writes it back, so the state lives in the file and not in the object. Because the file
 * holds a single head, noting another one replaces it and the count starts over. A text that
 * parse() rejects is treated as no record.
 */
#include "engine/UnreadableHeadRecord.h"

#include <charconv>
#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

constexpr std::string_view kFirstHeader = "unreadable head 1";
constexpr std::string_view kHeader = "unreadable head 2";

struct Recorded {
  std::string head;
  UnreadableHeadRecord::Sighting sighting;
};

// Takes the text only if the number fills it: "12" gives 12, while "", "12x", " 12" and a value
// beyond 64 bits give nullopt. A minus sign is accepted, so callers check the range themselves.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "<header>\n<head>\n<seconds>\n<jobs>\n" (the first form without the
// jobs); nullopt for anything else.
std::optional<Recorded> parse(std::string_view text) {
  std::vector<std::string_view> lines;
  // Five lines are one more than the longest form has, so reading can stop there: a longer text
  // fails the size checks below whatever follows.
  while (!text.empty() && lines.size() < 5) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  const bool first = lines.size() == 3 && lines[0] == kFirstHeader;
  // The line count is tested before lines[1] is touched, so a short text never indexes past the
  // end.
  if (!text.empty() || !(first || (lines.size() == 4 && lines[0] == kHeader)) || lines[1].empty()) return std::nullopt;
  const auto seconds = wholeNumber(lines[2]);
  const auto jobs = first ? std::optional<std::int64_t>(1) : wholeNumber(lines[3]);
  // Zero is valid: note() writes it when an estimate meets the head before a backup job does.
  if (!seconds || !jobs || *jobs < 0) return std::nullopt;
  // The cap keeps the cast to int, and the increment in note(), from overflowing on a huge number
  // in the file.
  return Recorded{std::string(lines[1]),
                  {Date::fromSeconds(static_cast<double>(*seconds)), static_cast<int>(std::min<std::int64_t>(*jobs, 1'000'000))}};
}

}  // namespace

UnreadableHeadRecord::UnreadableHeadRecord(std::string_view targetUUID, std::string_view computerUUID,
                                           std::string_view bucketUUID, std::string_view name)
    : path_(
          fmt::format("{}/{}/{}/{}-{}.txt", UserLibrary::vogCachePath(), targetUUID, computerUUID, name, bucketUUID)) {}

Result<std::optional<std::string>> UnreadableHeadRecord::recordedHead() const {
  // Unlike in firstSeen(), every read error goes to the caller here.
  VOG_TRY(stored, LocalCacheFile::read(path_, kMaximumFileSize));
  if (!stored) return std::optional<std::string>();
  auto recorded = parse(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
  if (!recorded) return std::optional<std::string>();
  return std::optional<std::string>(std::move(recorded->head));
}

Result<std::optional<UnreadableHeadRecord::Sighting>> UnreadableHeadRecord::firstSeen(std::string_view head) const {
  auto stored = LocalCacheFile::read(path_, kMaximumFileSize);
  if (!stored) {
    if (LocalCacheFile::isNotARegularFileError(stored.error())) return std::unexpected(stored.error());
    // Without it, the head counts as first seen unreadable now: later.
    LogError("failed to read {}: {}", path_, stored.error().description());
    return std::optional<Sighting>();
  }
  if (!*stored) return std::optional<Sighting>();
  const auto recorded = parse(std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()));
  if (!recorded) {
    LogWarn("{} is damaged; the head counts as first seen unreadable now", path_);
    return std::optional<Sighting>();
  }
  // A record of another head does not count, which is what makes the jobs consecutive: after heads
  // A, A, B, A the last A is back at one job.
  if (recorded->head != head) return std::optional<Sighting>();
  return std::optional<Sighting>(recorded->sighting);
}

Result<UnreadableHeadRecord::Sighting> UnreadableHeadRecord::note(std::string_view head, Date now,
                                                                   bool countsAsJob) const {
  VOG_TRY(seen, firstSeen(head));
  // The estimate before a job's backup meets the head too: only the
  // backup counts the job.
  Sighting sighting{now, countsAsJob ? 1 : 0};
  if (seen) {
    sighting = *seen;
    if (countsAsJob) ++sighting.jobs;
    // A first sighting later than now was dated by a clock that ran ahead
    // and was set right since: kept, it would hold the repair off until the
    // clock caught up with it (years, perhaps). Dated afresh instead; the
    // jobs counted stay, as no clock wrote them.
    if (now < sighting.first) {
      LogWarn("{} dates the head's first sighting after now; dating it now", path_);
      sighting.first = now;
    }
    // An estimate that changes nothing skips the write.
    if (!countsAsJob && sighting.first == seen->first) return sighting;
  }
  // The head must be non-empty and hold no line end, or parse() would reject the record next time.
  // The cast drops the fraction of a second, so a time of 10.7 is stored as 10 and does not read
  // back as later than now.
  const std::string text = fmt::format("{}\n{}\n{}\n{}\n", kHeader, head,
                                       static_cast<std::int64_t>(sighting.first.timeIntervalSince1970()), sighting.jobs);
  VOG_TRYV(LocalCacheFile::write(
      path_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return sighting;
}

// With the limit at 4, sightings with 1, 2 and 3 jobs wait and the fourth job's own note already
// passes.
bool UnreadableHeadRecord::takenAsLost(const Sighting& sighting) { return sighting.jobs >= kJobsBeforeTakenAsLost; }

Result<void> UnreadableHeadRecord::clear() const { return LocalCacheFile::remove(path_); }

}  // namespace vog
