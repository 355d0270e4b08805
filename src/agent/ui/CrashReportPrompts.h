// The alerts of the crash-report window: asking to go on without an e-mail
// address, the thanks after a send and the failure of a send. The window
// talks only to this interface, so that its logic runs in tests without a
// person to click; WidgetCrashReportPrompts is the real one. Main thread only.
#pragma once
#include <string>

class QWidget;

namespace vog {

class CrashReportPrompts {
 public:
  virtual ~CrashReportPrompts() = default;
  // "Please enter your email address": true for "Continue", false for "Go Back".
  virtual bool continueWithoutEmailAddress(QWidget* window) = 0;
  // "Crash report sent", after the window has closed.
  virtual void showSent() = 0;
  // "Failed to send crash report" with the error's description, on the window.
  virtual void showSendFailure(QWidget* window, const std::string& description) = 0;
};

}  // namespace vog
