// ChooserPrompts over Qt Widgets: message boxes and a small modal window
// with a pop-up list and OK and Cancel. A question asked again while the
// same one is still open (a second click on its menu item: the menu stays
// usable beside a modal window) opens no second window: the open one is
// brought forward, and the second asking ends as its Cancel. Main thread
// only.
#pragma once
#include <QPointer>
#include <QWidget>
#include <map>
#include <string>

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

 private:
  class OpenQuestion;
  // True when the question is open already; it is then brought forward.
  bool bringForwardIfOpen(const std::string& key);

  // The windows open now, by everything they ask.
  std::map<std::string, QPointer<QWidget>> open_;
};

}  // namespace vog
