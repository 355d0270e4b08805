/*
 * Builds a dialog around one unread crash report and carries the user's choice through to the end.
 * Sending, discarding and postponing all end in finish(), which acts once, hides the window, emits
 * done() and schedules the controller's deletion. A failed upload, or going back to add an
 * address, skips finish() and leaves the dialog open for another try.
 */
#include "agent/ui/CrashReportController.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "agent/ui/WidgetCrashReportPrompts.h"
#include "groundwork/shared/Log.h"

namespace vog {

CrashReportController* CrashReportController::showIfUnread(const std::string& appName,
                                                           const std::string& appDescription,
                                                           CrashReportPrompts* prompts) {
  auto report = CrashReport::unreadCrashReportWithAppName(appName);
  if (!report) return nullptr;
  // No owner is kept here: the controller frees itself through finish(), so the returned pointer
  // is valid only until some time after done().
  auto* controller = new CrashReportController(appName, appDescription, std::move(*report), prompts);
  controller->window()->show();
  controller->window()->raise();
  controller->window()->activateWindow();
  return controller;
}

CrashReportController::CrashReportController(std::string appName, std::string appDescription, CrashReport report,
                                             CrashReportPrompts* prompts)
    : appName_(std::move(appName)), appDescription_(std::move(appDescription)), report_(std::move(report)) {
  // ownPrompts_ is filled only when the caller passes none; prompts_ is the pointer used in either
  // case.
  if (!prompts) ownPrompts_ = std::make_unique<WidgetCrashReportPrompts>();
  prompts_ = prompts ? prompts : ownPrompts_.get();

  // The dialog has no parent, so the destructor deletes it. The widgets added below become its
  // children and go with it, which keeps the raw field pointers valid as long as the controller
  // lives.
  window_ = new QDialog;
  window_->setWindowTitle("Crash Report");
  auto* layout = new QVBoxLayout(window_);
  auto* intro = new QLabel(QString::fromStdString(
      appDescription_ + " quit unexpectedly. Please send this crash report so that the problem can be fixed."));
  intro->setWordWrap(true);
  layout->addWidget(intro);

  reportView_ = new QPlainTextEdit;
  reportView_->setReadOnly(true);
  reportView_->setPlainText(QString::fromStdString(report_.contents()));
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(10);
  reportView_->setFont(font);
  layout->addWidget(reportView_, 1);

  auto* form = new QFormLayout;
  emailField_ = new QLineEdit;
  form->addRow("Your email address:", emailField_);
  commentsField_ = new QPlainTextEdit;
  commentsField_->setMaximumHeight(80);
  form->addRow("Comments:", commentsField_);
  layout->addLayout(form);

  auto* buttons = new QDialogButtonBox;
  QPushButton* later = buttons->addButton("Remind Me Later", QDialogButtonBox::RejectRole);
  QPushButton* discardButton = buttons->addButton("Discard", QDialogButtonBox::DestructiveRole);
  QPushButton* sendButton = buttons->addButton("Send", QDialogButtonBox::AcceptRole);
  sendButton->setDefault(true);
  layout->addWidget(buttons);
  // Each button's own click is connected, not the box's accepted or rejected signals, so the roles
  // given above don't choose the action.
  connect(sendButton, &QPushButton::clicked, this, &CrashReportController::sendCrashReport);
  connect(discardButton, &QPushButton::clicked, this, &CrashReportController::discard);
  connect(later, &QPushButton::clicked, this, &CrashReportController::remindMeLater);
  // Closing the window by its frame (or Escape) postpones, as "Remind Me Later" does.
  connect(window_, &QDialog::rejected, this, [this] { if (!finished_) remindMeLater(); });
  window_->resize(640, 520);
}

CrashReportController::~CrashReportController() { delete window_; }

std::string CrashReportController::crashReportText() const { return reportView_->toPlainText().toStdString(); }
// Trimmed, so an address of nothing but blanks counts as empty and brings up the question in
// sendCrashReport().
std::string CrashReportController::emailAddress() const { return emailField_->text().trimmed().toStdString(); }
void CrashReportController::setEmailAddress(const std::string& address) {
  emailField_->setText(QString::fromStdString(address));
}
std::string CrashReportController::comments() const { return commentsField_->toPlainText().toStdString(); }
void CrashReportController::setComments(const std::string& comments) {
  commentsField_->setPlainText(QString::fromStdString(comments));
}

void CrashReportController::sendCrashReport() {
  if (finished_) return;
  if (emailAddress().empty() && !prompts_->continueWithoutEmailAddress(window_)) return;  // "Go Back"
  send();
}

void CrashReportController::send() {
  // The upload result decides everything after it: on failure nothing is marked as read and
  // finished_ stays false, so Send works again.
  auto sent = report_.sendWithComments(comments(), emailAddress());
  if (!sent) {
    LogError("failed to send crash report: {}", sent.error().description());
    prompts_->showSendFailure(window_, sent.error().localizedDescription());
    return;  // the window stays open; the report stays unread
  }
  CrashReport::markCrashReportsAsReadForAppName(appName_);
  window_->hide();
  prompts_->showSent();
  // Passes false because the reports were already marked as read above.
  finish(false);
}

void CrashReportController::discard() { finish(true); }

void CrashReportController::remindMeLater() { finish(false); }

void CrashReportController::finish(bool markAsRead) {
  if (finished_) return;
  // Set before the steps below, so a second button press or a rejected signal arriving during them
  // changes nothing.
  finished_ = true;
  if (markAsRead) CrashReport::markCrashReportsAsReadForAppName(appName_);
  window_->hide();
  emit done();
  // Deletion waits for the event loop because this usually runs inside a click signal from a
  // button that the destructor would destroy along with the window. Listeners of done() can still
  // use the controller.
  deleteLater();
}

}  // namespace vog
