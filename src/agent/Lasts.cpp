/*
 * Keeps three date maps in memory, filled once from the dat file by the constructor, so a lookup
 * does no file access. A setter changes its map first and then has the whole file written again
 * from all three maps. The file has no tags or version: the reader and the writer agree only
 * through the order starts, finishes, enforces and the same sequence of fields, so a change to one
 * needs the same change in the other.
 */
#include "agent/Lasts.h"

#include "agent/DistantDates.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

// Dates in log lines: seconds since 1970.
std::string secondsText(Date d) { return fmt::format("{:.3f}", d.timeIntervalSince1970()); }

// The map's transparent comparator lets find take the string_view without building a string.
Date lookup(const Lasts::DateMap& map, std::string_view uuid) {
  auto it = map.find(uuid);
  return it == map.end() ? kDistantPast : it->second;
}

}  // namespace

std::string Lasts::defaultDatPath() { return UserLibrary::vogUserLibraryPath() + "/lastsV2.dat"; }

Lasts::Lasts() : Lasts(defaultDatPath()) {}

Lasts::Lasts(std::string datPath) : datPath_(std::move(datPath)) {
  if (auto read = readDatFile(); !read) LogError("error reading {}: {}", datPath_, read.error().description());
}

Result<void> Lasts::readDatFile() {
  VOG_TRY(bytes, LocalCacheFile::read(datPath_));
  // No bytes without an error counts as success: the maps stay empty and lookups give the distant
  // past.
  if (!bytes) return {};
  DataInputStream data(std::move(*bytes), "lasts");
  BufferedInputStream bis(data);
  for (DateMap* map : {&starts_, &finishes_, &enforces_}) {
    VOG_TRY(count, IntegerIO::readUInt64(bis));
    for (std::uint64_t i = 0; i < count; ++i) {
      VOG_TRY(uuid, StringIO::read(bis));
      VOG_TRY(date, DateIO::read(bis));
      // Entries go straight into the maps, so those stored before a bad one stay.
      if (!uuid || !date) return fail(errorDomain(), -1, "unexpected nil values");
      (*map)[*uuid] = *date;
    }
  }
  return {};
}

void Lasts::rewriteDatFile() {
  Bytes out;
  for (const DateMap* map : {&starts_, &finishes_, &enforces_}) {
    IntegerIO::writeUInt64(map->size(), out);
    for (const auto& [uuid, date] : *map) {
      StringIO::write(std::string_view(uuid), out);
      DateIO::write(date, out);
    }
  }
  // A failed write is only logged. The maps keep the new date, and the next setter writes it again
  // with everything else.
  if (auto written = LocalCacheFile::write(datPath_, out); !written) {
    LogError("error writing {}: {}", datPath_, written.error().description());
  }
}

Date Lasts::lastBackupStartDateForTargetUUID(std::string_view uuid) const {
  const Date d = lookup(starts_, uuid);
  LogDetail("last backup start date for target {}: {}", uuid, secondsText(d));
  return d;
}
Date Lasts::lastBackupFinishDateForTargetUUID(std::string_view uuid) const {
  const Date d = lookup(finishes_, uuid);
  LogDetail("last backup finish date for target {}: {}", uuid, secondsText(d));
  return d;
}
Date Lasts::lastEnforceDateForTargetUUID(std::string_view uuid) const {
  const Date d = lookup(enforces_, uuid);
  LogDetail("last enforce date for target {}: {}", uuid, secondsText(d));
  return d;
}

// The uuid is copied into an owned key, and an existing entry is overwritten, so a target has at
// most one start date.
void Lasts::setLastBackupStartDate(Date date, std::string_view uuid) {
  starts_[std::string(uuid)] = date;
  rewriteDatFile();
  LogDetail("set last backup start date for target {} to {}", uuid, secondsText(date));
}
void Lasts::setLastBackupFinishDate(Date date, std::string_view uuid) {
  finishes_[std::string(uuid)] = date;
  rewriteDatFile();
  LogDetail("set last backup finish date for target {} to {}", uuid, secondsText(date));
}
void Lasts::setLastEnforceDate(Date date, std::string_view uuid) {
  enforces_[std::string(uuid)] = date;
  rewriteDatFile();
  LogDetail("set last enforce date for target {} to {}", uuid, secondsText(date));
}

}  // namespace vog
