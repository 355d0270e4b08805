// The modal questions the agent asks the user: an alert with one button, a
// two-button confirmation and a pick from a list. The choosers and the
// controller talk only to this interface, so their logic runs in tests
// without a display; WidgetPrompts is the real one. Main thread only.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vog {

class ChooserPrompts {
 public:
  // How a confirmation ended. Escape and closing the window choose neither
  // button: the caller takes that as its Cancel.
  enum class Answer { DefaultButton, AlternateButton, Dismissed };

  virtual ~ChooserPrompts() = default;
  virtual void showAlert(const std::string& message, const std::string& informativeText,
                         const std::string& button) = 0;
  virtual Answer confirm(const std::string& message, const std::string& informativeText,
                       const std::string& defaultButton, const std::string& alternateButton) = 0;
  // The index of the entry chosen with OK, or nothing after Cancel.
  virtual std::optional<std::size_t> pick(const std::string& windowTitle, const std::string& label,
                                          const std::vector<std::string>& entries) = 0;
};

}  // namespace vog
