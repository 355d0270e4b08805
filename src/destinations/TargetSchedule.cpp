/*
 * Converts a schedule between memory and two stored forms, a property-list dictionary and a flat
 * binary stream. The dictionary finds values by key, so their order is free there. The stream
 * carries no names, so writeTo and createWithBufferedInputStream must handle the same fields in
 * the same order and widths. Both readers end in the eight-argument constructor, which takes the
 * values as they come.
 */
#include "destinations/TargetSchedule.h"

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/shared/Try.h"

namespace vog {

TargetSchedule::TargetSchedule(std::uint32_t scheduleType, std::uint32_t numberOfHours,
                               std::uint32_t minutesAfterHour, std::uint32_t backupHour,
                               std::uint32_t budgetEnforcementIntervalHours, bool pauseDuringWindow,
                               std::uint32_t pauseFromHour, std::uint32_t pauseToHour)
    : type_(scheduleType),
      numberOfHours_(numberOfHours),
      minutesAfterHour_(minutesAfterHour),
      backupHour_(backupHour),
      budgetEnforcementIntervalHours_(budgetEnforcementIntervalHours),
      pauseDuringWindow_(pauseDuringWindow),
      pauseFromHour_(pauseFromHour),
      pauseToHour_(pauseToHour) {}

TargetSchedule TargetSchedule::createWithPlist(const DictNode& plist) {
  // The dictionary's 64-bit number is narrowed modulo 2^32, so a stored -1 arrives as 4294967295.
  auto u32 = [&](std::string_view key) { return static_cast<std::uint32_t>(plist.longlongValueForKey(key)); };
  return TargetSchedule(u32("type"), u32("numberOfHours"), u32("minutesAfterHour"), u32("backupHour"),
                        u32("budgetEnforcementIntervalHours"), plist.booleanValueForKey("pauseDuringWindow"),
                        u32("pauseFromHour"), u32("pauseToHour"));
}

Result<TargetSchedule> TargetSchedule::createWithBufferedInputStream(BufferedInputStream& is) {
  // Slot 0 receives the version, which is why the constructor call below starts at values[1].
  std::uint32_t values[6];
  bool pause = false;
  // version, type, numberOfHours, minutesAfterHour, backupHour, interval
  for (int i = 0; i < 6; ++i) {
    VOG_TRY(v, IntegerIO::readUInt32(is));
    values[i] = v;
  }
  // The flag sits between the sixth and seventh integers of the stream; reading it elsewhere would
  // shift the two pause hours.
  VOG_TRY(p, BooleanIO::read(is));
  pause = p;
  VOG_TRY(from, IntegerIO::readUInt32(is));
  VOG_TRY(to, IntegerIO::readUInt32(is));
  return TargetSchedule(values[1], values[2], values[3], values[4], values[5], pause, from, to);
}

DictNode TargetSchedule::toPlist() const {
  DictNode d;
  d.putLongLong(1, "dataVersion");
  d.putLongLong(type_, "type");
  d.putLongLong(numberOfHours_, "numberOfHours");
  d.putLongLong(minutesAfterHour_, "minutesAfterHour");
  d.putLongLong(backupHour_, "backupHour");
  d.putLongLong(budgetEnforcementIntervalHours_, "budgetEnforcementIntervalHours");
  d.putBoolean(pauseDuringWindow_, "pauseDuringWindow");
  d.putLongLong(pauseFromHour_, "pauseFromHour");
  d.putLongLong(pauseToHour_, "pauseToHour");
  return d;
}

Result<void> TargetSchedule::writeTo(BufferedOutputStream& os) const {
  // The explicit std::uint32_t gives the braced list a single element type; a plain 1 would be an
  // int and the list would not compile.
  for (std::uint32_t v : {std::uint32_t{1}, type_, numberOfHours_, minutesAfterHour_, backupHour_,
                          budgetEnforcementIntervalHours_})
    VOG_TRYV(IntegerIO::writeUInt32(v, os));
  VOG_TRYV(BooleanIO::write(pauseDuringWindow_, os));
  VOG_TRYV(IntegerIO::writeUInt32(pauseFromHour_, os));
  return IntegerIO::writeUInt32(pauseToHour_, os);
}

}  // namespace vog
