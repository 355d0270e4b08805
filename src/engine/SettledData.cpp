#include "engine/SettledData.h"

namespace vog {

namespace {

double fileTimeSeconds(std::int64_t sec, std::int64_t nsec) {
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

}  // namespace

bool SettledData::wasSettledWhenRead(const Node& node, std::optional<Date> walkStart) {
  if (!walkStart) return false;
  const double settledBefore = walkStart->timeIntervalSince1970() - kSlackSeconds;
  return fileTimeSeconds(node.mtime_sec(), node.mtime_nsec()) < settledBefore &&
         fileTimeSeconds(node.ctime_sec(), node.ctime_nsec()) < settledBefore;
}

bool SettledData::canTakeOverData(const Node& node, const struct stat& st, const std::optional<Commit>& commit) {
  return node.dataMatchesStat(st) &&
         wasSettledWhenRead(node, commit ? std::optional<Date>(commit->creationDate()) : std::nullopt);
}

}  // namespace vog
