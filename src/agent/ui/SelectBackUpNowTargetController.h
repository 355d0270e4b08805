// The Back Up Now chooser: with no destination it says so, with one it
// reports that one at once, with several it lets the user pick one from a
// modal list. One object per interaction: make it, call run(), drop it.
// Main thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "agent/ui/ChooserPrompts.h"
#include "agent/ui/SelectBackUpNowTargetControllerDelegate.h"
#include "agent/ui/SelectionDisplayTarget.h"

namespace vog {

class SelectBackUpNowTargetController {
 public:
  // `targets` in the registry's order (sortedTargets).
  SelectBackUpNowTargetController(const std::vector<Target>& targets,
                                  SelectBackUpNowTargetControllerDelegate& delegate, ChooserPrompts& prompts);
  void run();

  const std::vector<SelectionDisplayTarget>& selectBackUpNowDisplayTargets() const { return list_; }
  std::int64_t selectedPopupIndex() const { return selectedPopupIndex_; }

 private:
  SelectBackUpNowTargetControllerDelegate& delegate_;
  ChooserPrompts& prompts_;
  std::vector<SelectionDisplayTarget> list_;
  std::int64_t selectedPopupIndex_ = 0;
};

}  // namespace vog
