// S3PackSetRewriter compacts the packs of one folder's pack set: packs in
// which less than 40 % of the data bytes belong to objects that the folder's
// commits still reach are read in full, their reachable objects are written
// into new packs, and only after the last new pack and its index are stored
// are the old packs and their indexes deleted. A failure before that deletes
// nothing. Works on packs of storage type 1 only. One run, one thread; the
// repository and storage layer must outlive it.
#pragma once
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "groundwork/shared/Error.h"
#include "repository/Doze.h"
#include "repository/PackId.h"

namespace vog {

class Repo;

class S3PackSetRewriter {
 public:
  // Packs used below this fraction are rewritten.
  static constexpr double kUtilizationThreshold = 0.4;

  // Collects the SHA-1 of every object reachable from any of the folder's
  // commits; a failure there (a missing commit included) fails.
  [[nodiscard]] static Result<std::unique_ptr<S3PackSetRewriter>> create(Repo& repo, Doze& doze);

  [[nodiscard]] Result<void> rewritePackSetWithName(std::string_view packSetName);

  const std::unordered_set<std::string>& neededSHA1s() const { return neededSHA1s_; }
  // Needed bytes / all bytes of the pack's index; 1.0 for an empty index.
  [[nodiscard]] Result<double> utilizationOfPackId(const PackId& packId);

 private:
  S3PackSetRewriter(Repo& repo, Doze& doze) : repo_(repo), doze_(doze) {}
  Result<void> loadNeededSHA1s();
  Result<void> rewritePackIds(const std::set<PackId>& packIds);
  Result<void> deletePackIds(const std::set<PackId>& packIds);

  Repo& repo_;
  Doze& doze_;
  std::unordered_set<std::string> neededSHA1s_;
};

}  // namespace vog
