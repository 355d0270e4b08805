/*
 * A check has three steps: feedURL() builds the address, fetchEnclosureVersions() downloads the
 * feed and has expat pull the version strings out, and evaluate() compares them with the installed
 * one and calls the owner. The synchronous and the background form share these steps; the latter
 * moves just the middle one to a detached thread and posts the rest back to the main loop. So the
 * flags, the queue and the user defaults are used on the main thread alone and need no lock.
 * resetCheckForUpdateTimer() decides whether a check is due.
 */
#include "agent/UpdateCheck.h"

#include <expat.h>

#include <cstdlib>
#include <thread>

#include "agent/MainLoop.h"

#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/settings/BuildSettings.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/SAXParser.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

// Expat joins namespace and local name with this character. XML 1.0 does not allow it in a
// document, so it cannot be mistaken for part of either.
constexpr char kNamespaceSeparator = '\x01';

// Empty parts are kept: "5..1" gives "5", "" and "1", and an empty text gives one empty part, so
// the result has at least one element.
std::vector<std::string> components(std::string_view version) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    out.emplace_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// The leading digits (with an optional sign) as a number, 0 when there are none.
long long leadingNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  size_t j = i;
  if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
  // At most 18 digits are taken, which fits a long long, so strtoll cannot overflow; "12b3" gives
  // 12 and "-" alone gives 0.
  size_t digitsStart = j;
  while (j < text.size() && j - digitsStart < 18 && text[j] >= '0' && text[j] <= '9') ++j;
  if (j == digitsStart) return 0;
  return std::strtoll(text.substr(i, j - i).c_str(), nullptr, 10);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s = "(";
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
  return s + ")";
}

// The state that expat's callbacks share; they are static because expat is a C library, and they
// get this object back through the user data pointer. start() and end() keep path as a stack, so
// it names the current element's position.
struct FeedReader {
  XML_Parser parser = nullptr;
  std::vector<std::string> path;  // local names of the open elements
  std::vector<std::optional<std::string>> versions;
  bool refusedDTD = false;

  static std::string_view localName(std::string_view name) {
    auto sep = name.rfind(kNamespaceSeparator);
    return sep == std::string_view::npos ? name : name.substr(sep + 1);
  }
  static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<FeedReader*>(data);
    self->path.emplace_back(localName(name));
    static const std::vector<std::string> kEnclosurePath = {"rss", "channel", "item", "enclosure"};
    // The whole path must match, so an enclosure outside an item, or nested deeper, is passed
    // over.
    if (self->path != kEnclosurePath) return;
    std::optional<std::string> version;
    for (int i = 0; attributes[i]; i += 2) {
      std::string_view attr = attributes[i];
      // Only the namespaced attribute of the feed format counts.
      if (attr.find(kNamespaceSeparator) != std::string_view::npos && localName(attr) == "version")
        version = attributes[i + 1];
    }
    self->versions.push_back(std::move(version));
  }
  static void end(void* data, const XML_Char*) {
    auto* self = static_cast<FeedReader*>(data);
    if (!self->path.empty()) self->path.pop_back();
  }
  // A feed needs no DTD; one could only declare entities to expand.
  static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<FeedReader*>(data);
    self->refusedDTD = true;
    // XML_FALSE makes the stop final. XML_Parse then returns an error status, which is why
    // enclosureVersions() looks at refusedDTD first.
    XML_StopParser(self->parser, XML_FALSE);
  }
};

}  // namespace

UpdateCheck::UpdateCheck(std::string installedVersion, double checkIntervalSeconds, UserDefaults& defaults,
                         UpdateAvailableCallback onUpdateAvailable)
    : installedVersion_(std::move(installedVersion)),
      interval_(checkIntervalSeconds > 0 ? checkIntervalSeconds : kFallbackIntervalSeconds),
      defaults_(defaults),
      onUpdateAvailable_(std::move(onUpdateAvailable)) {}

Result<std::string> UpdateCheck::feedURL() const {
  auto configured = defaults_.stringForKey("UpdateFeedURL");
  const std::string base = configured && !configured->empty() ? *configured : BuildSettings::defaultUpdateFeedURL();
  if (base.empty()) return fail(errorDomain(), -1, "missing UpdateFeedURL");
  const std::string url = base + std::to_string(kFeedGeneration) + ".xml";
  if (!url.starts_with("https://") || url.size() <= 8 || url.find_first_of(" \r\n\t") != std::string::npos)
    return fail(errorDomain(), -1, "bogus URL string: " + url);
  return url;
}

// Parts are compared as numbers, so 5.10 is newer than 5.9. With 5.2 installed, 5.2.0 counts as
// newer because the installed version runs out; with 5.2.1 installed, 5.2 does not.
bool UpdateCheck::isNewerVersion(std::string_view feedVersion, std::string_view installedVersion) {
  const auto mine = components(installedVersion);
  const auto theirs = components(feedVersion);
  for (size_t index = 0; index < theirs.size(); ++index) {
    if (mine.size() <= index) {
      LogDebug("myComponents {} count <= index {}", joined(mine), index);
      return true;
    }
    const long long theNumber = leadingNumber(theirs[index]);
    const long long myNumber = leadingNumber(mine[index]);
    if (theNumber > myNumber) {
      LogDebug("theNumber {} at index {} is greater than myNumber {}", theNumber, index, myNumber);
      return true;
    }
    if (theNumber < myNumber) return false;
  }
  return false;
}

Result<std::vector<std::optional<std::string>>> UpdateCheck::enclosureVersions(std::string_view xml) {
  FeedReader reader;
  reader.parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
  if (!reader.parser) return fail(kXMLParserErrorDomain, -1, "out of memory");
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, FeedReader::start, FeedReader::end);
  XML_SetStartDoctypeDeclHandler(reader.parser, FeedReader::doctype);
  XML_SetParamEntityParsing(reader.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks this as the last piece, so a feed cut off in the middle is an error and not a
  // shorter list.
  const auto status = XML_Parse(reader.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  std::optional<Error> error;
  if (reader.refusedDTD) {
    error = Error(kXMLParserErrorDomain, -1, "the feed declares a DTD, which is not read");
  } else if (status != XML_STATUS_OK) {
    const auto code = XML_GetErrorCode(reader.parser);
    error = Error(kXMLParserErrorDomain, code,
                  std::string(XML_ErrorString(code)) + " at line " +
                      std::to_string(XML_GetCurrentLineNumber(reader.parser)));
  }
  XML_ParserFree(reader.parser);
  if (error) return fail(*error);
  return std::move(reader.versions);
}

Result<UpdateCheck::Versions> UpdateCheck::fetchEnclosureVersions(const std::string& url) {
  auto conn = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url, "GET", nullptr);
  conn->setRequestHeader("no-cache", "Cache-Control");
  conn->setMaximumResponseLength(kMaximumFeedLength);
  VOG_TRY(body, conn->executeRequest());
  // An error page is no feed: report it rather than read "no update" from it.
  if (conn->responseCode() < 200 || conn->responseCode() > 299)
    return fail(errorDomain(), -1, "update feed " + url + " answered HTTP " + std::to_string(conn->responseCode()));
  auto versions = enclosureVersions(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!versions) {
    LogError("failed to parse response from {}", url);
    return fail(versions.error());
  }
  return versions;
}

Result<void> UpdateCheck::checkForAppUpdate() {
  VOG_TRY(url, feedURL());
  VOG_TRY(versions, fetchEnclosureVersions(url));
  return evaluate(versions);
}

void UpdateCheck::checkForAppUpdateInBackground(CheckDone done) {
  if (checkRunning_) {
    queuedChecks_.push_back(std::move(done));
    return;
  }
  // Read here and not on the new thread, because it uses the user defaults.
  auto url = feedURL();
  if (!url) {
    if (done) done(fail(url.error()));
    return;
  }
  checkRunning_ = true;
  // The fetch itself needs no member; the posted step looks at this pointer before it touches one,
  // since the object may have gone in the meantime.
  std::weak_ptr<int> alive = alive_;
  std::thread([this, alive, url = std::move(*url), done = std::move(done)]() mutable {
    auto versions = fetchEnclosureVersions(url);
    MainLoop::post([this, alive, versions = std::move(versions), done = std::move(done)]() mutable {
      if (!alive.lock()) return;
      checkRunning_ = false;
      const Result<void> result = versions ? evaluate(*versions) : Result<void>(fail(versions.error()));
      if (done) done(result);
      if (!queuedChecks_.empty()) {
        // Taken off the queue before the call, which may queue it again: that happens when a
        // callback above has already started a new check.
        CheckDone next = std::move(queuedChecks_.front());
        queuedChecks_.erase(queuedChecks_.begin());
        checkForAppUpdateInBackground(std::move(next));
      }
    });
  }).detach();
}

Result<void> UpdateCheck::evaluate(const Versions& versions) {
  LogDebug("myComponents: {}", joined(components(installedVersion_)));
  for (const auto& version : versions) {
    LogDebug("enclosure: {}", version.value_or("(no version)"));
    if (!version) continue;
    LogDebug("components: {}", joined(components(*version)));
    // The flag is never set back, so once a newer version was seen, later successful checks call
    // the owner even if the feed no longer lists it.
    if (isNewerVersion(*version, installedVersion_)) appUpdateAvailable_ = true;
  }
  if (appUpdateAvailable_ && onUpdateAvailable_) onUpdateAvailable_();
  return {};
}

double UpdateCheck::resetCheckForUpdateTimer(std::optional<double> nowOverride) {
  const double now = nowOverride ? *nowOverride : Date::now().timeIntervalSince1970() - kReferenceDateOffset;
  // With no stored time no check runs: the count starts now and the first check comes one interval
  // later.
  double lastCheck = now;
  if (defaults_.hasKey("lastUpdateCheckTime")) {
    const double stored = defaults_.doubleForKey("lastUpdateCheckTime");
    // With an interval of 86400 and a stored time of 1000, a check is due past 87400. At 50000
    // none runs, and the delay is 86400 + 1000 - 50000 = 37400.
    if (now > stored + interval_) {
      if (checksInBackground_) {
        checkForAppUpdateInBackground([](const Result<void>& r) {
          if (!r) LogError("failed to check for app update: {}", r.error().description());
        });
      } else if (auto r = checkForAppUpdate(); !r) {
        LogError("failed to check for app update: {}", r.error().description());
      }
    } else {
      lastCheck = stored;
    }
  }
  // Saved whether or not the check succeeded, and in the background before its result is in, so a
  // failed check is not due again until a full interval has passed.
  if (auto r = defaults_.setDouble(lastCheck, "lastUpdateCheckTime"); !r)
    LogError("failed to save lastUpdateCheckTime: {}", r.error().description());
  // A stored time in the future (a clock set back) must not delay checks
  // beyond one interval.
  double delay = interval_ + lastCheck - now;
  // Stored 5000, now 1000 and interval 100 give 4100, cut to 100 here.
  if (delay > interval_) delay = interval_;
  if (delay < 0) delay = 0;
  LogDebug("will check for app updates in {} seconds", delay);
  return delay;
}

}  // namespace vog
