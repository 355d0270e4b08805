// When a destination is backed up (daily, manually or every few hours), how
// often its backups are validated and its budget enforced, and an optional
// daily pause window. This class only stores and carries the values; the
// agent's scheduler interprets them. An immutable value; copy it and share it
// between threads freely.
#pragma once
#include <cstdint>

#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/Error.h"

namespace vog {

class BufferedInputStream;
class BufferedOutputStream;

class TargetSchedule {
 public:
  // Schedule types; every other value is an interval schedule.
  static constexpr std::uint32_t kDaily = 1;
  static constexpr std::uint32_t kManual = 2;

  // A schedule of zeros.
  TargetSchedule() = default;
  TargetSchedule(std::uint32_t scheduleType, std::uint32_t numberOfHours, std::uint32_t minutesAfterHour,
                 std::uint32_t backupHour, std::uint32_t budgetEnforcementIntervalHours, bool pauseDuringWindow,
                 std::uint32_t pauseFromHour, std::uint32_t pauseToHour);

  // Missing keys read as 0 or NO; "dataVersion" is not read.
  static TargetSchedule createWithPlist(const DictNode& plist);
  // The version field is read and not checked.
  [[nodiscard]] static Result<TargetSchedule> createWithBufferedInputStream(BufferedInputStream& is);

  // "dataVersion" (always 1) and the eight fields, in field order.
  DictNode toPlist() const;
  // Version 1 and the eight fields; stops at the first field that fails.
  [[nodiscard]] Result<void> writeTo(BufferedOutputStream& os) const;

  std::uint32_t type() const { return type_; }
  std::uint32_t numberOfHours() const { return numberOfHours_; }
  std::uint32_t minutesAfterHour() const { return minutesAfterHour_; }
  std::uint32_t backupHour() const { return backupHour_; }
  std::uint32_t budgetEnforcementIntervalHours() const { return budgetEnforcementIntervalHours_; }
  bool pauseDuringWindow() const { return pauseDuringWindow_; }
  std::uint32_t pauseFromHour() const { return pauseFromHour_; }
  std::uint32_t pauseToHour() const { return pauseToHour_; }

 private:
  std::uint32_t type_ = 0;
  std::uint32_t numberOfHours_ = 0;
  std::uint32_t minutesAfterHour_ = 0;
  std::uint32_t backupHour_ = 0;
  std::uint32_t budgetEnforcementIntervalHours_ = 0;
  bool pauseDuringWindow_ = false;
  std::uint32_t pauseFromHour_ = 0;
  std::uint32_t pauseToHour_ = 0;
};

}  // namespace vog
