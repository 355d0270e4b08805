/*
 * Turns a snapshot of the agent's state into the texts and rows of the status menu. One step picks
 * a single status sentence by priority. That sentence later comes back in the menu state, where it
 * is cut down to one short line as the rows are built. Nothing is remembered between calls, so a
 * changed state shows only once the caller asks again. Dates follow the default locale and local
 * time.
 */
#include "agent/ui/AgentMenuModel.h"

#include <fmt/format.h>

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include "agent/BackupWorker.h"
#include "agent/DistantDates.h"
#include "groundwork/shared/ByteSize.h"

namespace vog {

// The first matching condition wins, so the order is the priority: being offline hides a pause,
// and a running job hides errors left by earlier work. The second string stays empty except where
// a text that should be there was empty and a fallback is shown.
AgentMenuModel::StatusLine AgentMenuModel::statusMessage(const StatusInputs& in) {
  if (!in.isAmazonReachable) return {"Not connected to the internet", ""};
  if (in.pauseConfigPaused) return {fmt::format("Paused until {}", shortDateTime(in.resumeDate)), ""};
  if (in.workerBusy) {
    if (in.workerPaused) return {in.workerPauseReason, ""};
    if (in.total == 0) return {in.workerStatusMessage, ""};
    // Progress can overtake the total. "12 of 10" would make no sense, so the amount done stands
    // alone.
    if (in.total < in.progress) {
      return {fmt::format("{} ({})", in.workerStatusMessage, ByteSize::descriptionForSize(in.progress)), ""};
    }
    if (in.progress == 0 && in.total == 1) return {in.workerStatusMessage, ""};
    return {fmt::format("{} ({} of {})", in.workerStatusMessage, ByteSize::descriptionForSize(in.progress),
                        ByteSize::descriptionForSize(in.total)),
            ""};
  }
  if (in.workErrorOccurred) {
    if (in.workErrorDescription.empty()) {
      return {"Error occurred", "backupWorker.workErrorOccurred but error description is empty"};
    }
    return {withoutRequests(in.workErrorDescription), ""};
  }
  if (in.failedFolderCount > 0) {
    const char* suffix = in.failedFolderCount == 1 ? "" : "s";
    // One suffix serves both words: 1 gives "Error backing up 1 folder", 3 gives "Errors backing
    // up 3 folders".
    return {fmt::format("Error{} backing up {} folder{}", suffix, in.failedFolderCount, suffix), ""};
  }
  if (in.itemsNotBackedUp > 0) return {BackupWorker::itemsNotBackedUpDescription(in.itemsNotBackedUp), ""};
  if (in.schedulerStatusMessage.empty()) return {"Idle", "backupScheduler.statusMessage is empty!"};
  return {in.schedulerStatusMessage, ""};
}

// Takes the first line that is not blank: "\n disk\tfull \nmore" becomes "disk full". Text with
// nothing but blanks gives an empty title.
std::string AgentMenuModel::statusTitle(std::string_view text) {
  const QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QString line;
  for (qsizetype start = 0; start < all.size() && line.isEmpty();) {
    qsizetype end = start;
    while (end < all.size() && all[end] != u'\n' && all[end] != u'\r' && all[end] != QChar::LineSeparator &&
           all[end] != QChar::ParagraphSeparator) {
      ++end;
    }
    line = all.mid(start, end - start);
    for (QChar& c : line) {
      if (c.category() == QChar::Other_Control) c = u' ';
    }
    line = line.simplified();
    start = end + 1;
  }
  if (line.size() > kMaxStatusTitleLength) {
    // One place is kept for the ellipsis, so the result never exceeds the limit. line[cut] is the
    // first unit dropped; if it is the second half of a surrogate pair, its first half must go
    // too.
    qsizetype cut = kMaxStatusTitleLength - 1;
    if (line[cut].isLowSurrogate()) --cut;  // never half a character
    line = line.left(cut).trimmed() + QChar(0x2026);
  }
  return line.toStdString();
}

std::string AgentMenuModel::withoutRequests(std::string_view text) {
  // A method, a URL (which holds no blank) and the colon that ends it.
  static const QRegularExpression request(
      QStringLiteral("\\b(?:GET|HEAD|PUT|POST|DELETE|PATCH|COPY|MOVE|OPTIONS) [A-Za-z][A-Za-z0-9+.-]*://\\S*?: +"));
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  shown.remove(request);
  if (shown.trimmed().isEmpty()) return std::string(text);
  return shown.toStdString();
}

std::string AgentMenuModel::shortDateTime(Date date) {
  QDateTime when = QDateTime::fromMSecsSinceEpoch(date.millisSince1970());
  return QLocale().toString(when, QLocale::ShortFormat).toStdString();
}

std::string AgentMenuModel::mediumDateTime(Date date) {
  // Qt has no medium form: the short date with the time to the second.
  QDateTime when = QDateTime::fromMSecsSinceEpoch(date.millisSince1970());
  QLocale locale;
  return fmt::format("{} {}", locale.toString(when.date(), QLocale::ShortFormat).toStdString(),
                     locale.toString(when.time(), QLocale::LongFormat).toStdString());
}

std::string AgentMenuModel::lastBackupFinishDateDescription(std::optional<Date> lastBackupFinishDate) {
  // The scheduler reports the distant past while no destination has finished a backup.
  if (!lastBackupFinishDate || *lastBackupFinishDate <= kDistantPast) return "Initial backup not complete";
  return fmt::format("Last backup:  {}", shortDateTime(*lastBackupFinishDate));
}

// Rows come in display order, and the flag says whether a row can be chosen. Optional rows shift
// those after them and "separator" repeats, so neither a position nor that id identifies a row.
std::vector<AgentMenuModel::Entry> AgentMenuModel::entries(const MenuState& s) {
  std::vector<Entry> out;
  if (s.appUpdateAvailable) out.push_back({"appUpdateAvailable", kAppUpdateAvailableTitle, true});
  out.push_back({"status", statusTitle(s.agentStatusMessage), false});
  out.push_back({"lastBackup", s.lastBackupFinishDateDescription, false});
  if (s.finding405s) out.push_back({"find405s", kFind405sTitle, false});
  out.push_back({"separator", "", false});
  out.push_back({"backUpNow", "Back Up Now", true});
  out.push_back({"stopBackup", "Stop Backup", s.workerBusy});
  out.push_back({"showPauseWindow", s.pauseMenuItemTitle, s.enablePauseMenuItem});
  out.push_back({"resumeFromPause", "Resume", s.enableResumeMenuItem});
  out.push_back({"separator", "", false});
  out.push_back({"enforceBudgetNow", "Validate Backup Data...", true});
  out.push_back({"removeUnreferencedObjectsNow", "Remove Unreferenced Objects...", true});
  out.push_back({"separator", "", false});
  out.push_back({"openBackupApp", "Open Vog", s.mainApplicationInstalled});
  out.push_back({"quitAgent", "Quit Vog Agent", true});
  return out;
}

}  // namespace vog
