/*
 * Turns the outcome of a backup job into an HTML e-mail and hands it to an SMTP server through
 * libcurl. sendEmailWithTarget drives the work: it checks the settings while filling a Session,
 * has htmlBody render the tables and messageText wrap them in headers, then moves session and
 * message into a detached thread that runs send. Nothing touches the network until the checks have
 * passed and the message is complete. The send thread works on what it was given and uses no
 * member of the report.
 */
#include "agent/EmailReport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "agent/AppConfig.h"
#include "groundwork/shared/Base64.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPTimeoutSetting.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "repository/Bucket.h"

namespace vog {
namespace {

// The length 3 is needed: a view made from the bare literal would end before the zero byte. A line
// break inside a header value would end that header and let the rest of the value start another
// one.
bool hasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// comparison.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// RFC 2047 encoded words for a header text that is not plain ASCII.
std::string encodedHeaderText(const std::string& text) {
  if (isASCII(text)) return text;
  // Encoded words stay under 76 characters: 45 bytes of text each, cut
  // between UTF-8 sequences.
  std::string out;
  // Each round encodes bytes i to end. For a text of two-byte letters, byte 45 is the second half
  // of a letter, so end steps back to 44 and the next word starts on a whole letter.
  size_t i = 0;
  while (i < text.size()) {
    size_t end = std::min(text.size(), i + 45);
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // A run of continuation bytes in malformed UTF-8 can push end back to i. Cutting at the full
    // length then keeps the loop moving forward.
    if (end == i) end = std::min(text.size(), i + 45);
    // A line break followed by a space continues the same header; readers drop that gap between
    // neighbouring encoded words.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64::encodeBase64(std::string_view(text).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Works in UTC with fixed English names, so the result does not depend on the process's locale or
// time zone.
std::string rfc5322Date(Date date) {
  static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t secs = date.millisSince1970() / 1000;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 second gives day 0 and
  // rem -1, which becomes day -1 and 86399, that is 23:59:59 on Wednesday 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970.
  std::int64_t z = days + 719468;
  // Years are counted from 1 March here, so a leap day falls at the end of a year, and 146097 is
  // the number of days in 400 years. For day 0, z is 719468, era 4, doe 135080, yoe 369 and doy
  // 306; mp is then 10, which gives d 1 and m 1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so day 0 goes from 1969 to 1970.
  if (m <= 2) ++y;
  const int weekday = static_cast<int>(((days % 7) + 7) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[weekday], d, kMonths[m - 1], y, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

// The read cursor over the message that libcurl pulls from. It only views the text, so the string
// must outlive the transfer. Once offset reaches the end, read returns 0, which tells libcurl that
// the data is complete.
struct Upload {
  std::string_view data;
  size_t offset = 0;
  static size_t read(char* buffer, size_t size, size_t count, void* userdata) {
    auto* self = static_cast<Upload*>(userdata);
    size_t n = std::min(size * count, self->data.size() - self->offset);
    std::copy_n(self->data.data() + self->offset, n, buffer);
    self->offset += n;
    return n;
  }
};

}  // namespace

// The password is deliberately not among the copied values: it comes from the PasswordReader, and
// only when a login is configured.
EmailSettings EmailReport::settingsOf(const AppConfig& config) {
  EmailSettings s;
  s.emailErrorsOnly = config.emailErrorsOnly();
  s.emailFromAddress = config.emailFromAddress();
  s.emailToAddress = config.emailToAddress();
  s.emailSubject = config.emailSubject();
  s.emailSMTPHostname = config.emailSMTPHostname();
  s.emailSMTPPort = config.emailSMTPPort();
  s.emailUseTLS = config.emailUseTLS();
  s.emailAuthenticationType = config.emailAuthenticationType();
  s.emailUsername = config.emailUsername();
  return s;
}

std::vector<EmailReportFolder> EmailReport::foldersOf(const std::vector<Bucket>& buckets) {
  std::vector<EmailReportFolder> out;
  out.reserve(buckets.size());
  for (const Bucket& bucket : buckets) out.push_back({bucket.bucketUUID().value_or(""), bucket.bucketName().value_or("")});
  return out;
}

// After construction readPassword_ is always callable, which sendEmailWithTarget relies on when it
// calls it unchecked.
EmailReport::EmailReport(EmailSettings settings, PasswordReader readPassword)
    : settings_(std::move(settings)), readPassword_(std::move(readPassword)) {
  if (!readPassword_) {
    // No error is asked for: a missing or unreadable item is an empty password.
    readPassword_ = [] { return AppKeychain::shared().emailPassword().value_or(std::string()); };
  }
}

// One pass over the input, so the ampersands it writes are not escaped again. Bytes of UTF-8
// sequences pass through unchanged.
std::string EmailReport::htmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EmailReport::htmlBody(const std::string& computerName, const std::string& targetDisplayName,
                                  const std::optional<std::vector<EmailReportFolder>>& buckets,
                                  const std::optional<Error>& jobError,
                                  const std::map<std::string, std::string>& errorMessagesByBucketUUID) {
  const std::string labelCell = "<td style=\"text-align: right; padding: 5px\">";
  const std::string valueCell = "<td style=\"padding: 5px\"><strong>";
  // Inserts both texts as they are, so callers must escape them first.
  auto row = [&](const std::string& label, const std::string& value) {
    return "<tr>" + labelCell + label + "</td>" + valueCell + value + "</strong></td></tr>";
  };
  std::string html = "<html><body><table>";
  html += row("Computer:", htmlEscaped(computerName));
  html += row("Target:", htmlEscaped(targetDisplayName));
  html += "</table><p>&nbsp;</p>";
  // The folder-failures code gets no error paragraph and does not count as a written error, so
  // folders without a message of their own still show Success.
  const bool wroteError = jobError && jobError->code() != kFolderFailuresErrorCode;
  if (wroteError) html += "<p>Error: <strong>" + htmlEscaped(jobError->description()) + "</strong></p><p>&nbsp;</p>";
  if (buckets && !buckets->empty()) {
    html += "<p>Backup result:</p><table>";
    for (const auto& bucket : *buckets) {
      const std::string label = htmlEscaped(bucket.bucketName) + ":";
      auto error = errorMessagesByBucketUUID.find(bucket.bucketUUID);
      if (error != errorMessagesByBucketUUID.end())
        html += row(label, htmlEscaped(error->second));
      else if (wroteError)
        html += "<tr>" + labelCell + label + "</td></tr>";
      else
        html += row(label, "Success");
    }
    html += "</table>";
  }
  html += "</body></html>";
  return html;
}

Result<std::string> EmailReport::messageText(const EmailSettings& settings, const std::string& htmlBody, Date date,
                                             const std::string& messageID) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"from address", &settings.emailFromAddress},
      {"to address", &settings.emailToAddress},
      {"subject", &settings.emailSubject},
  };
  // sendEmailWithTarget has already refused such addresses, so on that path only the subject can
  // still fail here.
  for (const auto& [name, value] : fields)
    if (hasLineBreak(*value))
      return fail(errorDomain(), -1, std::string("the email ") + name + " must not contain a line break");

  std::string text;
  text += "Date: " + rfc5322Date(date) + "\r\n";
  text += "From: " + settings.emailFromAddress + "\r\n";
  text += "To: " + settings.emailToAddress + "\r\n";
  text += "Subject: " + encodedHeaderText(settings.emailSubject) + "\r\n";
  text += "Message-ID: <" + messageID + ">\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/html; charset=UTF-8\r\n";
  // The second line break makes the empty line that separates headers from body.
  text += "Content-Transfer-Encoding: base64\r\n\r\n";
  // Base64 keeps every line short whatever the folder names hold.
  const std::string encoded = Base64::encodeBase64(htmlBody);
  // For example, a body of 99 bytes encodes to 132 characters and goes out as lines of 76 and 56.
  for (size_t i = 0; i < encoded.size(); i += 76) text += encoded.substr(i, 76) + "\r\n";
  return text;
}

// A false return means that no thread was started and completion will not be called. With
// emailErrorsOnly set, either a job error or a single folder message is enough to send.
bool EmailReport::sendEmailWithTarget(const std::string& computerName, const std::string& targetDisplayName,
                                      const std::optional<std::vector<EmailReportFolder>>& buckets,
                                      const std::optional<Error>& jobError,
                                      const std::map<std::string, std::string>& errorMessagesByBucketUUID,
                                      Completion completion) {
  const EmailSettings& s = settings_;
  if (s.emailErrorsOnly && !jobError && errorMessagesByBucketUUID.empty()) {
    LogDetail("no errors; not sending email");
    return false;
  }
  LogDetail("sending email");

  Session session;
  if (s.emailSMTPHostname.empty()) {
    LogError("missing SMTP hostname");
    return false;
  }
  if (s.emailSMTPPort <= 0 || s.emailSMTPPort > 65535) {
    LogError("missing SMTP port");
    return false;
  }
  // These characters would change how the URL assembled below is split into host, user, path or
  // query.
  if (s.emailSMTPHostname.find_first_of("/@?#[] \r\n") != std::string::npos) {
    LogError("invalid SMTP hostname");
    return false;
  }
  session.url = "smtp://" + s.emailSMTPHostname + ":" + std::to_string(s.emailSMTPPort);
  session.requireTLS = s.emailUseTLS;
  // At 0 or below, username and password stay unset and send attempts no login.
  if (s.emailAuthenticationType > 0) {
    if (s.emailUsername.empty()) {
      LogError("missing email username");
      return false;
    }
    std::string password = readPassword_();
    if (password.empty()) {
      LogError("missing email password");
      return false;
    }
    // Holds for every authentication type, so a Session with a password always has requireTLS set.
    if (!s.emailUseTLS) {
      LogError("not sending email: the SMTP password is only sent over TLS; turn on TLS for the SMTP server");
      return false;
    }
    session.username = s.emailUsername;
    session.password = std::move(password);
    switch (s.emailAuthenticationType) {
      case 1: session.loginOptions = "AUTH=GSSAPI"; break;
      case 2: session.loginOptions = "AUTH=DIGEST-MD5"; break;
      case 3: session.loginOptions = "AUTH=PLAIN;AUTH=LOGIN"; break;
      // Without login options libcurl chooses among the methods the server offers.
      default: break;
    }
  }
  if (s.emailFromAddress.empty()) {
    LogError("missing email from address");
    return false;
  }
  if (s.emailToAddress.empty()) {
    LogError("missing email to address");
    return false;
  }
  if (s.emailSubject.empty()) {
    LogError("missing email subject");
    return false;
  }
  // Angle brackets are refused because the envelope addresses are wrapped in them below; a form
  // with a display name is therefore rejected.
  for (const std::string* address : {&s.emailFromAddress, &s.emailToAddress}) {
    if (hasLineBreak(*address) || address->find_first_of("<>") != std::string::npos) {
      LogError("invalid email address");
      return false;
    }
  }
  session.from = "<" + s.emailFromAddress + ">";
  session.to = "<" + s.emailToAddress + ">";

  const std::string body = htmlBody(computerName, targetDisplayName, buckets, jobError, errorMessagesByBucketUUID);
  // The rest of the array is zero and its last byte is not offered to gethostname, so a truncated
  // name is still terminated.
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  auto message = messageText(s, body, Date::now(), StringExtra::stringWithRandomUUID() + "@" + host);
  if (!message) {
    LogError("{}", message.error().description());
    return false;
  }

  // libcurl's process-wide set-up, on this thread before the send thread uses it.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Captures no this, so the report may be destroyed while the send is running.
  std::thread([session = std::move(session), message = std::move(*message), completion = std::move(completion)] {
    auto error = send(session, message);
    if (error)
      LogError("failed to send email: {}", error->description());
    else
      LogDetail("sent email");
    if (completion) completion(error);
  }).detach();
  return true;
}

std::optional<Error> EmailReport::send(const Session& session, const std::string& message) {
  CURL* h = curl_easy_init();
  if (!h) return Error(errorDomain(), -1, "failed to start the SMTP client");
  // libcurl keeps pointers to upload, recipients and curlError instead of copying them, so all
  // three must live until the transfer is over.
  Upload upload{message};
  curl_slist* recipients = curl_slist_append(nullptr, session.to.c_str());
  char curlError[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(h, CURLOPT_URL, session.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  // Keeps libcurl from using signals for timeouts, which is unsuitable outside a single-threaded
  // program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, session.from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &Upload::read);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // Bounded: a silent or trickling server cannot hold the send thread for ever.
  const long timeout = static_cast<long>(HTTPTimeoutSetting::seconds());
  // With a setting of 60, connecting may take 60 seconds, a transfer below 1 byte per second is
  // dropped after 60, and the whole send ends after 600.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L * timeout);
  if (session.requireTLS) {
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // This is the lowest version accepted, not the only one.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    const auto caFile = HTTPConnectionFactory::theFactory().caFile();
    if (caFile) curl_easy_setopt(h, CURLOPT_CAINFO, caFile->c_str());
  }
  if (session.username) curl_easy_setopt(h, CURLOPT_USERNAME, session.username->c_str());
  if (session.password) curl_easy_setopt(h, CURLOPT_PASSWORD, session.password->c_str());
  if (session.loginOptions) curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, session.loginOptions->c_str());
  const CURLcode code = curl_easy_perform(h);
  long smtpCode = 0;
  // Must be read before the cleanup, which destroys the handle along with its reply code.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &smtpCode);
  curl_slist_free_all(recipients);
  curl_easy_cleanup(h);
  if (code == CURLE_OK) return std::nullopt;
  // The buffer starts out empty, so an empty first byte means libcurl left no detail and the
  // generic text for the code is used.
  std::string text = curlError[0] ? curlError : curl_easy_strerror(code);
  if (smtpCode) text += " (SMTP " + std::to_string(smtpCode) + ")";
  return Error(errorDomain(), static_cast<std::int64_t>(code), text);
}

}  // namespace vog
