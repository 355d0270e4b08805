// ChooserPrompts over Qt Widgets: message boxes and a small modal window
// with a pop-up list and OK and Cancel. Main thread only.
#pragma once
#include "agent/ui/ChooserPrompts.h"

namespace vog {

class WidgetPrompts : public ChooserPrompts {
 public:
  void showAlert(const std::string& message, const std::string& informativeText,
                 const std::string& button) override;
  Answer confirm(const std::string& message, const std::string& informativeText, const std::string& defaultButton,
                 const std::string& alternateButton) override;
  std::optional<std::size_t> pick(const std::string& windowTitle, const std::string& label,
                                  const std::vector<std::string>& entries) override;
};

}  // namespace vog
