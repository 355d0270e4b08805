/*
 * Finds the newest crash report of an application that is later than its stored read mark, loads
 * it up to a size limit, and posts it as a multipart form over https. The mark is a time kept in
 * the user defaults under a key for each application name. Neither finding nor sending a report
 * moves the mark, so the caller must mark reports as read or the same one is found again.
 */
#include "groundwork/crashreport/CrashReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/settings/BuildSettings.h"
#include "groundwork/shared/CrashHandler.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UniqueFd.h"
#include "groundwork/settings/UserDefaults.h"

namespace vog {
namespace {

// Makes the application name match literally in the pattern: "My.App" becomes "My\.App", so that
// its dot does not match other characters.
std::string regexEscaped(const std::string& s) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, even if it
// replaced the regular file after the folder was listed.
Result<std::string> readBounded(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(unixError(errno, "open " + path));
  std::string text;
  char buf[16384];
  while (text.size() < CrashReport::kMaximumReportLength) {
    // The request shrinks to the room left, so the text never exceeds the maximum. A longer file
    // is cut there without an error, and its beginning is kept.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, CrashReport::kMaximumReportLength - text.size()));
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail(unixError(errno, "read " + path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::string CrashReport::reportFolderPath() { return CrashHandler::reportFolderPath(); }

std::string CrashReport::lastReportKeyForAppName(const std::string& appName) {
  return "LastCrashReportInterval_" + appName;
}

Date CrashReport::lastCrashReportIntervalForAppName(const std::string& appName) {
  return Date::fromSeconds(UserDefaults::standardUserDefaults().doubleForKey(lastReportKeyForAppName(appName)));
}

void CrashReport::markCrashReportsAsReadForAppName(const std::string& appName) {
  // Stored at full precision: a single-precision value (steps of 128 seconds
  // today) could round up past a report written just after the mark.
  auto r = UserDefaults::standardUserDefaults().setDouble(Date::now().timeIntervalSince1970(),
                                                          lastReportKeyForAppName(appName));
  // A failed save is only logged; the old mark then still decides what counts as unread.
  if (!r) LogError("failed to save {}: {}", lastReportKeyForAppName(appName), r.error().description());
}

// Picks the newest matching file first and compares only that one with the mark, so older unread
// reports are not returned. NotFound stands for both no matching file and none newer than the
// mark; other failures keep their own error.
Result<CrashReport> CrashReport::unreadCrashReportOrError(const std::string& appName) {
  const std::string folder = reportFolderPath();
  const std::regex pattern("^" + regexEscaped(appName) + "_.+\\.crash");
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(unixError(ec.value(), "list " + folder));
  std::optional<std::string> best;
  struct timespec bestTime{};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(unixError(ec.value(), "list " + folder));
    const std::string name = it->path().filename().string();
    if (!std::regex_search(name, pattern)) continue;
    struct stat st;
    // lstat describes a symbolic link itself, so the next test skips links along with folders and
    // other special files.
    if (::lstat(it->path().c_str(), &st) != 0) return fail(unixError(errno, "stat " + it->path().string()));
    if (!S_ISREG(st.st_mode)) continue;
    // Nanoseconds decide between files of the same second; on an exact tie the one listed first
    // stays.
    if (!best || st.st_mtim.tv_sec > bestTime.tv_sec ||
        (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec)) {
      best = it->path().string();
      bestTime = st.st_mtim;
    }
  }
  if (best) {
    const Date last = lastCrashReportIntervalForAppName(appName);
    // Widened to 64 bits before multiplying. Nanoseconds are truncated to milliseconds: 5 s and
    // 1999999 ns give 5001.
    const Date latest = Date::fromMillis(static_cast<std::int64_t>(bestTime.tv_sec) * 1000 + bestTime.tv_nsec / 1000000);
    LogDebug("lastReportDate={} latestCrashReportDate={}", last.timeIntervalSince1970(),
             latest.timeIntervalSince1970());
    // Strictly later: a report whose time equals the mark counts as read.
    if (latest > last) {
      VOG_TRY(text, readBounded(*best));
      return CrashReport(*best, std::move(text));
    }
  }
  return fail(errorDomain(), ErrorCode::NotFound, "no unread crash report found for " + appName);
}

// For callers that only want a report if there is one. A missing folder is as ordinary as no
// unread report and passes silently; other errors are logged at debug level and also give none.
std::optional<CrashReport> CrashReport::unreadCrashReportWithAppName(const std::string& appName) {
  auto r = unreadCrashReportOrError(appName);
  if (r) return std::move(*r);
  const Error& e = r.error();
  if (e.isErrorWithDomain(errorDomain(), ErrorCode::NotFound) || e.isErrorWithDomain(kUnixErrorDomain, ENOENT))
    return std::nullopt;
  LogDebug("error getting unread crash report: {}", e.description());
  return std::nullopt;
}

std::string CrashReport::postURL() {
  return BuildSettings::userDefaultOr("CrashReportURL", BuildSettings::defaultCrashReportURL());
}

// The boundary must not occur in any of the values, since nothing here checks for it;
// sendWithComments passes a fresh random UUID.
CrashReport::FormRequest CrashReport::formRequest(const std::string& comments, const std::string& emailAddress,
                                                  const std::string& boundary) const {
  std::string body;
  // Every delimiter follows a CRLF of its own (RFC 2046), so each value
  // arrives exactly as given, the log included.
  auto part = [&](const char* name, const std::string& value) {
    body += "--" + boundary + "\r\n";
    body += std::string("Content-Disposition: form-data; name=\"") + name + "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  // Blank inputs are replaced by fixed texts, so the form carries all three fields with a value
  // for the first two.
  part("emailAddress", emailAddress.empty() ? std::string(kPlaceholderEmailAddress) : emailAddress);
  part("comment", comments.empty() ? std::string("no comment given") : comments);
  part("log", contents_);
  // The two extra dashes mark the end of the form; without them the receiver would expect another
  // part.
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, Bytes(body.begin(), body.end())};
}

// Takes the address from the settings; the overload below also applies its https check to that
// address.
Result<void> CrashReport::sendWithComments(const std::string& comments, const std::string& emailAddress) const {
  return sendWithComments(postURL(), comments, emailAddress);
}

Result<void> CrashReport::sendWithComments(const std::string& url, const std::string& comments,
                                           const std::string& emailAddress) const {
  // The report names the user's folders and programs: never in the clear.
  if (!url.starts_with("https://"))
    return fail(errorDomain(), -1, "crash reports are only sent over https, not to " + url);
  FormRequest form = formRequest(comments, emailAddress, StringExtra::stringWithRandomUUID());
  auto conn = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url, "POST", nullptr);
  conn->setRequestHeader(form.contentType, "Content-Type");
  // Counts the bytes of the finished body, delimiters included, so it must be taken after the form
  // is built.
  conn->setRequestHeader(std::to_string(form.body.size()), "Content-Length");
  // Only the status is used below, so an answer has no need of more than 65536 bytes.
  conn->setMaximumResponseLength(64 * 1024);
  // A failed exchange returns here, before the response code is consulted.
  VOG_TRYV(conn->executeRequestWithBody(form.body));
  // Anything outside 200 to 299 is a failure, so a 302 that reaches this point is not taken as
  // delivery.
  if (conn->responseCode() < 200 || conn->responseCode() > 299)
    return fail(errorDomain(), -1, "the crash-report server answered HTTP " + std::to_string(conn->responseCode()));
  return {};
}

}  // namespace vog
