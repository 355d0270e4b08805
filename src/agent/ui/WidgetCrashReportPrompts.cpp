/*
 * Shows the crash report dialogs as message boxes on the stack, each blocking in exec() until it
 * is answered. The two that are given a window are modal to it, while the success notice stands
 * alone.
 */
#include "agent/ui/WidgetCrashReportPrompts.h"

#include <QMessageBox>
#include <QPushButton>

namespace vog {

bool WidgetCrashReportPrompts::continueWithoutEmailAddress(QWidget* window) {
  QMessageBox box(window);
  box.setWindowModality(Qt::WindowModal);
  box.setText("Please enter your email address");
  box.setInformativeText("Without your email address we can't reply to you.");
  QPushButton* goBack = box.addButton("Go Back", QMessageBox::RejectRole);
  QPushButton* carryOn = box.addButton("Continue", QMessageBox::AcceptRole);
  // Return picks Go Back, so continuing without an address takes a deliberate choice.
  box.setDefaultButton(goBack);
  box.exec();
  // Escape and the close button count as Go Back, the only button with the reject role.
  return box.clickedButton() == carryOn;
}

void WidgetCrashReportPrompts::showSent() {
  QMessageBox box;
  box.setText("Crash report sent");
  box.setInformativeText("Thank you!");
  box.addButton("OK", QMessageBox::AcceptRole);
  box.exec();
}

void WidgetCrashReportPrompts::showSendFailure(QWidget* window, const std::string& description) {
  QMessageBox box(window);
  box.setWindowModality(Qt::WindowModal);
  box.setIcon(QMessageBox::Warning);
  box.setText("Failed to send crash report");
  box.setInformativeText(QString::fromStdString(description));
  box.addButton("OK", QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace vog
