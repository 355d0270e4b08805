#include "engine/Committer.h"

namespace vog {

// Placeholder until the jobs land: every job fails with a clear error.
class Committer::Impl {
 public:
  Impl(BackupParamSet bps, CommitterDelegate& delegate) : bps(std::move(bps)), delegate(delegate) {}
  BackupParamSet bps;
  CommitterDelegate& delegate;
  Date startDate = Date::now();
};

namespace {
Result<void> notBuilt() {
  return std::unexpected(Error(std::string(Committer::errorDomain()), ErrorCode::General, "job not built yet"));
}
}  // namespace

Committer::Committer(BackupParamSet bps, CommitterDelegate& delegate)
    : impl_(std::make_unique<Impl>(std::move(bps), delegate)) {}
Committer::~Committer() = default;
Result<void> Committer::commit() { return notBuilt(); }
Result<void> Committer::enforce() { return notBuilt(); }
Result<void> Committer::removeUnreferencedObjects() { return notBuilt(); }
Result<void> Committer::reset() { return notBuilt(); }
Date Committer::backupStartDate() const { return impl_->startDate; }
std::uint64_t Committer::transferred() const { return 0; }
std::uint64_t Committer::total() const { return 0; }

}  // namespace vog
