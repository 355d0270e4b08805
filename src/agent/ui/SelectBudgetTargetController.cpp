/*
 * Settles which destination to validate and passes it to the delegate at most once per run(). An
 * empty list ends in an alert, a single destination needs a confirmed question worded by its
 * budget, and a longer list goes through a picker whose index leads back into targets_. The
 * targets are this object's own copies, so the reference the delegate gets is good only while the
 * object lives.
 */
#include "agent/ui/SelectBudgetTargetController.h"

#include <fmt/format.h>

#include "agent/ui/SelectionDisplayTarget.h"
#include "groundwork/aws/AWSRegion.h"

namespace vog {

SelectBudgetTargetController::SelectBudgetTargetController(std::vector<Target> targets,
                                                           SelectBudgetTargetControllerDelegate& delegate,
                                                           ChooserPrompts& prompts)
    : targets_(std::move(targets)), delegate_(delegate), prompts_(prompts) {}

SelectBudgetTargetController::Confirmation SelectBudgetTargetController::confirmationForTarget(const Target& target) {
  if (!target.budgetEnabled()) {
    return {"Validate backup data?", "Vog Agent will back up before validating the backup data.", "Validate data"};
  }
  std::string message;
  // A budget is named in dollars for an S3 endpoint and in gigabytes otherwise: 5 dollars reads
  // "$5.00", 20 gigabytes "20 GB".
  if (AWSRegion::regionWithS3Endpoint(target.endpoint().absoluteString())) {
    message = fmt::format("Trim backup records to fit within ${:.2f} budget?", target.budgetDollars());
  } else {
    message = fmt::format("Trim backup records to fit within {} GB budget?", target.budgetGB());
  }
  return {message,
          "Vog Agent will back up before validating the backup data and enforcing the budget. Vog Agent will keep "
          "at least 1 backup record no matter what limit you set.",
          "Validate data and enforce budget"};
}

void SelectBudgetTargetController::run() {
  if (targets_.empty()) {
    prompts_.showAlert("No destinations", "Please add a destination first.", "OK");
    return;
  }
  if (targets_.size() == 1) {
    Confirmation question = confirmationForTarget(targets_.front());
    // An answer other than the default button, a dismissed window included, ends without a
    // request.
    if (prompts_.confirm(question.message, question.informativeText, question.defaultButton, "Cancel") ==
        ChooserPrompts::Answer::DefaultButton) {
      delegate_.selectBudgetTargetControllerRequestsEnforcementForTarget(targets_.front());
    }
    return;
  }
  std::vector<std::string> entries;
  for (const auto& target : targets_) entries.push_back(SelectionDisplayTarget::descriptionForTarget(target));
  auto chosen = prompts_.pick("Validate Backup Data", "Validate and enforce the budget of:", entries);
  // With three targets the indexes 0 to 2 pass; 3 or more, like a cancel, reports nothing.
  if (!chosen || *chosen >= targets_.size()) return;
  selectedPopupIndex_ = static_cast<std::int64_t>(*chosen);
  delegate_.selectBudgetTargetControllerRequestsEnforcementForTarget(targets_[*chosen]);
}

}  // namespace vog
