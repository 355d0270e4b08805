// The chooser for removing unreferenced objects: no destination is an alert,
// one is reported at once, several are offered in a modal list. One object
// per interaction: make it, call run(), drop it. Main thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "agent/ui/ChooserPrompts.h"
#include "agent/ui/SelectCleanupTargetControllerDelegate.h"
#include "agent/ui/SelectionDisplayTarget.h"

namespace vog {

class SelectCleanupTargetController {
 public:
  SelectCleanupTargetController(const std::vector<Target>& targets, SelectCleanupTargetControllerDelegate& delegate,
                                ChooserPrompts& prompts);
  void run();

  const std::vector<SelectionDisplayTarget>& targets() const { return list_; }
  std::int64_t selectedPopupIndex() const { return selectedPopupIndex_; }

 private:
  SelectCleanupTargetControllerDelegate& delegate_;
  ChooserPrompts& prompts_;
  std::vector<SelectionDisplayTarget> list_;
  std::int64_t selectedPopupIndex_ = 0;
};

}  // namespace vog
