// One crash report of the agent or its helper program, and the search for
// the newest one the user has not dealt with yet. Reports are the files
// "<application name>_*.crash" that CrashHandler leaves in the folder
// "DiagnosticReports" of the user library folder; the time of the last report
// dealt with is kept per application in the user default
// "LastCrashReportInterval_<application name>". sendWithComments uploads a
// report as a multipart form to the crash-report address (the user default
// "CrashReportURL", https only, defaulting to the build's address); nothing
// is ever sent unless a caller asks. Static members are safe from any thread;
// a CrashReport is an immutable value.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class CrashReport {
 public:
  // Reports longer than this are read only up to it: a report is a few
  // kilobytes, and the upload must stay bounded.
  static constexpr std::size_t kMaximumReportLength = 1024 * 1024;
  // The address used for "emailAddress" when the user gives none.
  static constexpr std::string_view kPlaceholderEmailAddress = "noreply@vog-backup.example";

  static std::string errorDomain() { return "CrashReportErrorDomain"; }
  static std::string reportFolderPath();

  // The newest report of the application that is later than the time of the
  // last report dealt with; code -2 when there is none, the listing's error
  // (code ENOENT in "UnixErrorDomain") when the folder does not exist.
  [[nodiscard]] static Result<CrashReport> unreadCrashReportOrError(const std::string& appName);
  // The same, nullopt for every failure: silently for "none" and a missing
  // folder, with a Debug line for anything else.
  static std::optional<CrashReport> unreadCrashReportWithAppName(const std::string& appName);

  // Everything up to now counts as dealt with.
  static void markCrashReportsAsReadForAppName(const std::string& appName);
  // 1970 when never marked.
  static Date lastCrashReportIntervalForAppName(const std::string& appName);
  static std::string lastReportKeyForAppName(const std::string& appName);

  CrashReport(std::string path, std::string contents) : path_(std::move(path)), contents_(std::move(contents)) {}
  const std::string& path() const { return path_; }
  const std::string& contents() const { return contents_; }

  // The crash-report address: the user default "CrashReportURL" or the build's.
  static std::string postURL();

  // Uploads the report with the user's comment and address (empty ones are
  // replaced as formRequest says). Succeeds only for a 2xx answer.
  [[nodiscard]] Result<void> sendWithComments(const std::string& comments, const std::string& emailAddress) const;
  [[nodiscard]] Result<void> sendWithComments(const std::string& postURL, const std::string& comments,
                                              const std::string& emailAddress) const;

  // The multipart form: its Content-Type header value and its body.
  struct FormRequest {
    std::string contentType;
    Bytes body;
  };
  FormRequest formRequest(const std::string& comments, const std::string& emailAddress,
                          const std::string& boundary) const;

 private:
  std::string path_;
  std::string contents_;
};

}  // namespace vog
