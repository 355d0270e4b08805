// The periodic check for a newer version of the product: fetches the maker's
// RSS update feed ("<UpdateFeedURL>4.xml", https only, bounded in size and
// time), reads the version attribute of every "rss/channel/item/enclosure",
// and tells its owner through a callback when one is newer than the installed
// version. It never installs anything. The time of the last check is the
// user default "lastUpdateCheckTime" (seconds since 2001-01-01 UTC), so that
// restarts do not check more often than the interval. The owner arms its own
// repeating timer with the delay that resetCheckForUpdateTimer returns.
// Main thread only. checkForAppUpdate fetches synchronously (tests, tools);
// the agent fetches on a thread of its own (checkForAppUpdateInBackground,
// setChecksInBackground), so that a feed server that does not answer never
// holds the main loop, and with it the service on the bus.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Error.h"
#include "groundwork/settings/UserDefaults.h"

namespace vog {

class UpdateCheck {
 public:
  // The feed's own generation: the feed address ends in this number and ".xml".
  static constexpr int kFeedGeneration = 4;
  // A feed is a few kilobytes; anything past this is not a feed.
  static constexpr std::uint64_t kMaximumFeedLength = 1024 * 1024;
  // Used when the configured interval is missing or not positive, so that
  // checks never repeat without pause.
  static constexpr double kFallbackIntervalSeconds = 24 * 3600;
  // Seconds from 1970-01-01 to the reference date 2001-01-01 (UTC).
  static constexpr double kReferenceDateOffset = 978307200;

  static std::string errorDomain() { return "AgentAppControllerErrorDomain"; }

  // Called after every successful check while a newer version is known (the
  // owner shows its menu item once and posts the notice each time).
  using UpdateAvailableCallback = std::function<void()>;

  UpdateCheck(std::string installedVersion, double checkIntervalSeconds, UserDefaults& defaults,
              UpdateAvailableCallback onUpdateAvailable);

  // The feed address from the user default "UpdateFeedURL" (else the build's
  // base) followed by "4.xml"; "missing UpdateFeedURL" when there is no base,
  // "bogus URL string: <address>" when the result is no https address.
  [[nodiscard]] Result<std::string> feedURL() const;

  // Fetches and evaluates the feed once; success means it was fetched and
  // read, whether or not an update was found.
  [[nodiscard]] Result<void> checkForAppUpdate();

  // The same, with the fetch on a thread of its own: the evaluation, the
  // owner's callback and then `done` (with the check's result) run later on
  // the main thread. A check asked for while one runs follows it. Needs the
  // application's main loop; a check still running when the object goes is
  // left to end by itself and is then dropped.
  using CheckDone = std::function<void(const Result<void>&)>;
  void checkForAppUpdateInBackground(CheckDone done = {});
  // Whether the checks that resetCheckForUpdateTimer finds due run in the
  // background (their failure is logged there).
  void setChecksInBackground(bool background) { checksInBackground_ = background; }

  // Runs a check when one is due, stores the time of the last check and
  // returns the delay in seconds until the next one. `now` is seconds since
  // the reference date (2001), by default the current time.
  double resetCheckForUpdateTimer(std::optional<double> now = std::nullopt);

  bool appUpdateAvailable() const { return appUpdateAvailable_; }
  double checkIntervalSeconds() const { return interval_; }

  // The version comparison: each "."-separated component is read as a signed
  // integer from its leading digits (0 when there are none); the feed version
  // is newer when, walking its components, the installed version runs out
  // first or a component is greater; a smaller one, or running out of feed
  // components, means not newer.
  static bool isNewerVersion(std::string_view feedVersion, std::string_view installedVersion);

  // The version attribute (any namespace, local name "version") of each
  // enclosure at rss/channel/item/enclosure, in document order; nullopt for
  // an enclosure without one. Documents with a DTD are refused.
  [[nodiscard]] static Result<std::vector<std::optional<std::string>>> enclosureVersions(std::string_view xml);

 private:
  using Versions = std::vector<std::optional<std::string>>;
  // The fetch and the parse; touches no member, so any thread may run it.
  [[nodiscard]] static Result<Versions> fetchEnclosureVersions(const std::string& url);
  // Main thread: the comparison and the owner's callback.
  Result<void> evaluate(const Versions& versions);

  std::string installedVersion_;
  double interval_;
  UserDefaults& defaults_;
  UpdateAvailableCallback onUpdateAvailable_;
  bool appUpdateAvailable_ = false;
  bool checksInBackground_ = false;
  bool checkRunning_ = false;
  std::vector<CheckDone> queuedChecks_;
  // Lets a background fetch that outlives this object find out.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vog
