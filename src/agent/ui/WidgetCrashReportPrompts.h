// CrashReportPrompts over Qt message boxes; the questions about the window
// are modal to that window only. Main thread only.
#pragma once
#include "agent/ui/CrashReportPrompts.h"

namespace vog {

class WidgetCrashReportPrompts : public CrashReportPrompts {
 public:
  bool continueWithoutEmailAddress(QWidget* window) override;
  void showSent() override;
  void showSendFailure(QWidget* window, const std::string& description) override;
};

}  // namespace vog
