// The short HTML e-mail about a finished backup job: the computer, the
// destination, the job's error if any and one line per folder. The report is
// built on the caller's thread and sent through libcurl's SMTP client on a
// thread of its own; the caller does not wait, and the outcome is only logged
// (and handed to an optional completion, for whoever wants to know).
// Safe forms: every value placed into the HTML is escaped, header fields and
// addresses with line breaks are refused, and a password is never sent over
// a connection without TLS (STARTTLS is then required, not just tried).
// An EmailReport is used from one thread; the send thread keeps copies of
// everything it needs.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class AppConfig;
class Bucket;

// The e-mail settings of the agent's configuration.
struct EmailSettings {
  bool emailErrorsOnly = false;
  std::string emailFromAddress;
  std::string emailToAddress;
  std::string emailSubject;
  std::string emailSMTPHostname;
  std::int64_t emailSMTPPort = 0;
  bool emailUseTLS = false;
  // 0 none; 1 GSSAPI; 2 DIGEST-MD5; 3 PLAIN or LOGIN; others the library's default set.
  std::int64_t emailAuthenticationType = 0;
  std::string emailUsername;
};

// One folder of the job, in the job's order.
struct EmailReportFolder {
  std::string bucketUUID;
  std::string bucketName;
};

class EmailReport {
 public:
  static std::string errorDomain() { return "EmailReportErrorDomain"; }
  // The engine's summary of folder failures: the folder rows say it all.
  static constexpr std::int64_t kFolderFailuresErrorCode = -27;

  // Reads the password of the e-mail account; empty when there is none. An
  // empty function reads the keychain item "Vog Email" (AppKeychain).
  using PasswordReader = std::function<std::string()>;
  // Told the outcome of a send, on the send thread: nullopt when it was sent.
  using Completion = std::function<void(const std::optional<Error>&)>;

  EmailReport(EmailSettings settings, PasswordReader readPassword);

  // The e-mail settings of the agent's configuration.
  static EmailSettings settingsOf(const AppConfig& config);
  // A job's folder list in the report's terms, in the list's order.
  static std::vector<EmailReportFolder> foldersOf(const std::vector<Bucket>& buckets);

  // Checks the settings, builds the message and starts the send; returns at
  // once. Every problem is logged. Returns true when a send was started.
  bool sendEmailWithTarget(const std::string& computerName, const std::string& targetDisplayName,
                           const std::optional<std::vector<EmailReportFolder>>& buckets,
                           const std::optional<Error>& jobError,
                           const std::map<std::string, std::string>& errorMessagesByBucketUUID,
                           Completion completion = {});

  // The HTML body; every value is escaped.
  static std::string htmlBody(const std::string& computerName, const std::string& targetDisplayName,
                              const std::optional<std::vector<EmailReportFolder>>& buckets,
                              const std::optional<Error>& jobError,
                              const std::map<std::string, std::string>& errorMessagesByBucketUUID);
  // &, <, >, " and ' as character references.
  static std::string htmlEscaped(std::string_view text);

  // The whole message (headers and a base64 body), or an error for a header
  // field that holds a line break.
  [[nodiscard]] static Result<std::string> messageText(const EmailSettings& settings, const std::string& htmlBody,
                                                       Date date, const std::string& messageID);

 private:
  struct Session {
    std::string url;
    bool requireTLS = false;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> loginOptions;
    std::string from;
    std::string to;
  };
  static std::optional<Error> send(const Session& session, const std::string& message);

  EmailSettings settings_;
  PasswordReader readPassword_;
};

}  // namespace vog
