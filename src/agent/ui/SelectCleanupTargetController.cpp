/*
 * Settles which destination to clear of unreferenced objects and reports it to the delegate. A
 * single destination goes straight through without a question; several go through a picker.
 */
#include "agent/ui/SelectCleanupTargetController.h"

namespace vog {

SelectCleanupTargetController::SelectCleanupTargetController(const std::vector<Target>& targets,
                                                             SelectCleanupTargetControllerDelegate& delegate,
                                                             ChooserPrompts& prompts)
    : delegate_(delegate), prompts_(prompts) {
  list_.reserve(targets.size());
  // Keeps the order of `targets`, which is also the order of the picker's entries, so a picked
  // index leads to the right destination.
  for (const auto& target : targets) list_.emplace_back(target, "");
}

void SelectCleanupTargetController::run() {
  if (list_.empty()) {
    prompts_.showAlert("No destinations", "Please add a destination first.", "OK");
    return;
  }
  if (list_.size() == 1) {
    delegate_.selectCleanupTargetControllerRequestsCleanupForTarget(list_.front().target());
    return;
  }
  std::vector<std::string> entries;
  for (const auto& entry : list_) entries.push_back(entry.description());
  auto chosen = prompts_.pick("Remove Unreferenced Objects", "Remove unreferenced objects from:", entries);
  // A cancel or an index past the end leaves selectedPopupIndex_ as it was and reports nothing.
  if (!chosen || *chosen >= list_.size()) return;
  selectedPopupIndex_ = static_cast<std::int64_t>(*chosen);
  delegate_.selectCleanupTargetControllerRequestsCleanupForTarget(list_[*chosen].target());
}

}  // namespace vog
