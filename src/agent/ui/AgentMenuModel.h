// What the status menu shows, computed from the agent's state: the status
// line, the last-backup line, and every menu entry's title, enabled state
// and visibility. Pure functions of plain values, so the whole menu is
// table-tested without a display. Safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Date.h"

namespace vog {

class AgentMenuModel {
 public:
  // Everything the status line depends on.
  struct StatusInputs {
    bool isAmazonReachable = false;
    bool pauseConfigPaused = false;
    Date resumeDate;
    bool workerBusy = false;
    bool workerPaused = false;
    std::string workerPauseReason;
    std::string workerStatusMessage;
    std::uint64_t progress = 0;
    std::uint64_t total = 0;
    bool workErrorOccurred = false;
    std::string workErrorDescription;
    std::size_t failedFolderCount = 0;
    // Items that the last backup's folders could not back up (folders that
    // were backed up otherwise; not counted as failed folders).
    std::uint64_t itemsNotBackedUp = 0;
    std::string schedulerStatusMessage;
  };
  struct StatusLine {
    std::string text;
    // The Error line the controller writes when the value it should show is
    // empty ("" when none is due).
    std::string errorLogLine;
  };
  static StatusLine statusMessage(const StatusInputs& in);

  // The status line as the menu shows it: the first line of the text that
  // is not blank, control characters and runs of white space as one blank,
  // cut with "…" after kMaxStatusTitleLength characters. An error from a
  // server can be a page of text; all of it stays in the log and in the
  // main application's error queries.
  static constexpr int kMaxStatusTitleLength = 80;
  static std::string statusTitle(std::string_view text);

  // An error as the owner reads it: the requests that the error text names
  // before a server's words ("GET https://host/path: ") left out, so that
  // the short room of a status line or notice shows the words themselves.
  // The request stays in the log. A text that is nothing but requests is
  // kept whole.
  static std::string withoutRequests(std::string_view text);

  // "Last backup:  <short date and time>" or "Initial backup not complete".
  static std::string lastBackupFinishDateDescription(std::optional<Date> lastBackupFinishDate);
  // A date in the user's locale, short or medium form of date and time.
  static std::string shortDateTime(Date date);
  static std::string mediumDateTime(Date date);

  // The menu's entries, identified by their action (or "status",
  // "lastBackup", "find405s" and "separator" for the ones without one; the
  // update item is "appUpdateAvailable" and opens the main application).
  struct MenuState {
    std::string agentStatusMessage;
    std::string lastBackupFinishDateDescription;
    bool finding405s = false;
    bool workerBusy = false;
    std::string pauseMenuItemTitle = "Pause...";
    bool enablePauseMenuItem = true;
    bool enableResumeMenuItem = false;
    // A newer version was found: its item heads the menu.
    bool appUpdateAvailable = false;
    // Without the main application its item has nothing to open.
    bool mainApplicationInstalled = true;
  };
  struct Entry {
    std::string id;
    std::string title;
    bool enabled = true;
  };
  static std::vector<Entry> entries(const MenuState& state);

  static constexpr const char* kFind405sTitle = "Checking for missing RRS objects";
  static constexpr const char* kAppUpdateAvailableTitle =
      "Vog update available: Open Vog and choose 'Check for Updates' from Vog menu to install update";
};

}  // namespace vog
