// ChooserPrompts for an agent without a display: nobody can answer, so no
// window is opened (a modal one would hold the main loop for ever). An
// alert is written to standard error and the system log, whatever the log
// level (at start-up it is not set yet); a confirmation ends as dismissed
// (its caller's Cancel), a pick as Cancel. Main thread only.
#pragma once
#include "agent/ui/ChooserPrompts.h"

namespace vog {

class HeadlessPrompts : public ChooserPrompts {
 public:
  void showAlert(const std::string& message, const std::string& informativeText,
                 const std::string& button) override;
  Answer confirm(const std::string& message, const std::string& informativeText, const std::string& defaultButton,
                 const std::string& alternateButton) override;
  std::optional<std::size_t> pick(const std::string& windowTitle, const std::string& label,
                                  const std::vector<std::string>& entries) override;
};

}  // namespace vog
