// The scheduler's record of each destination's last backup start, last
// backup finish and last validation, kept in "lastsV2.dat" in the user
// library folder: three sections of a big-endian count and (UUID, date)
// entries, rewritten atomically after every change. A destination without an
// entry reads as the distant past. Main thread.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Lasts {
 public:
  static constexpr std::string_view errorDomain() { return "LastsErrorDomain"; }
  static std::string defaultDatPath();

  // Reads the file; failures are logged and keep what was read before them.
  Lasts();
  explicit Lasts(std::string datPath);

  const std::string& datPath() const { return datPath_; }

  Date lastBackupStartDateForTargetUUID(std::string_view uuid) const;
  Date lastBackupFinishDateForTargetUUID(std::string_view uuid) const;
  Date lastEnforceDateForTargetUUID(std::string_view uuid) const;
  void setLastBackupStartDate(Date date, std::string_view uuid);
  void setLastBackupFinishDate(Date date, std::string_view uuid);
  void setLastEnforceDate(Date date, std::string_view uuid);

  using DateMap = std::map<std::string, Date, std::less<>>;
  const DateMap& lastBackupFinishDatesByTargetUUID() const { return finishes_; }

 private:
  [[nodiscard]] Result<void> readDatFile();
  void rewriteDatFile();

  std::string datPath_;
  DateMap starts_;
  DateMap finishes_;
  DateMap enforces_;
};

}  // namespace vog
