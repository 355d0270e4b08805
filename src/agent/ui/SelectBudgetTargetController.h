// The chooser for validating a destination and enforcing its budget: no
// destination is an alert; one is reported only after the user confirms
// (the question names the budget when one is set); several are offered in a
// modal list without that question. One object per interaction: make it,
// call run(), drop it. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "agent/ui/ChooserPrompts.h"
#include "agent/ui/SelectBudgetTargetControllerDelegate.h"

namespace vog {

class SelectBudgetTargetController {
 public:
  SelectBudgetTargetController(std::vector<Target> targets, SelectBudgetTargetControllerDelegate& delegate,
                               ChooserPrompts& prompts);
  void run();

  const std::vector<Target>& targets() const { return targets_; }
  std::int64_t selectedPopupIndex() const { return selectedPopupIndex_; }

  struct Confirmation {
    std::string message;
    std::string informativeText;
    std::string defaultButton;
  };
  // The question asked before validating a single destination.
  static Confirmation confirmationForTarget(const Target& target);

 private:
  std::vector<Target> targets_;
  SelectBudgetTargetControllerDelegate& delegate_;
  ChooserPrompts& prompts_;
  std::int64_t selectedPopupIndex_ = 0;
};

}  // namespace vog
