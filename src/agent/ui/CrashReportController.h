// The window that offers the newest unread crash report of the agent or of
// its helper program: it shows the report, lets the user add an e-mail
// address and a comment, and sends, discards or postpones it. Nothing is
// uploaded unless the user presses Send. Sending or discarding marks every
// report of the application as read; "Remind Me Later" leaves them unread.
// The controller keeps itself alive until the user is done and then deletes
// itself, so the caller may forget it at once. Main thread only.
#pragma once
#include <QObject>
#include <memory>
#include <string>

#include "agent/ui/CrashReportPrompts.h"
#include "groundwork/crashreport/CrashReport.h"

class QDialog;
class QLineEdit;
class QPlainTextEdit;

namespace vog {

class CrashReportController : public QObject {
  Q_OBJECT

 public:
  // Shows the window when the application has an unread report; nullptr
  // (and nothing shown) when it has none. `prompts` (null: message boxes)
  // must outlive the controller.
  static CrashReportController* showIfUnread(const std::string& appName, const std::string& appDescription,
                                             CrashReportPrompts* prompts = nullptr);

  CrashReportController(std::string appName, std::string appDescription, CrashReport report,
                        CrashReportPrompts* prompts);
  ~CrashReportController() override;

  const std::string& appName() const { return appName_; }
  const std::string& appDescription() const { return appDescription_; }
  const CrashReport& crashReport() const { return report_; }
  QDialog* window() const { return window_; }
  std::string crashReportText() const;
  std::string emailAddress() const;
  void setEmailAddress(const std::string& address);
  std::string comments() const;
  void setComments(const std::string& comments);

  // The window's buttons.
  void sendCrashReport();
  void discard();
  void remindMeLater();

 signals:
  // The user is done (sent, discarded or postponed); the controller is about to go.
  void done();

 private:
  void send();
  void finish(bool markAsRead);

  std::string appName_;
  std::string appDescription_;
  CrashReport report_;
  std::unique_ptr<CrashReportPrompts> ownPrompts_;
  CrashReportPrompts* prompts_;
  QDialog* window_ = nullptr;
  QPlainTextEdit* reportView_ = nullptr;
  QLineEdit* emailField_ = nullptr;
  QPlainTextEdit* commentsField_ = nullptr;
  bool finished_ = false;
};

}  // namespace vog
