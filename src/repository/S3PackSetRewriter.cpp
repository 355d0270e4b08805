/*
 * Measures the packs of a set against the SHA-1s gathered in create, then copies the needed
 * objects of poorly used packs into new ones. The needed set must be complete before any
 * measuring, because a missing SHA-1 would count as garbage. rewritePackSetWithName picks the
 * candidates, rewritePackIds streams them from an S3PIEInputStream into an S3PackOutputStream, and
 * deletePackIds runs only after the final commit and a check that every listed needed object was
 * copied.
 */
#include "repository/S3PackSetRewriter.h"

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "repository/PackIndex.h"
#include "repository/Repo.h"
#include "repository/S3PackOutputStream.h"
#include "repository/S3PIEInputStream.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
std::string packIdsDescription(const std::set<PackId>& ids) {
  std::string out = "(";
  for (const auto& id : ids) out += (out.size() > 1 ? ", " : "") + id.packSHA1();
  return out + ")";
}
}  // namespace

Result<std::unique_ptr<S3PackSetRewriter>> S3PackSetRewriter::create(Repo& repo, Doze& doze) {
  std::unique_ptr<S3PackSetRewriter> rewriter(new S3PackSetRewriter(repo, doze));
  // A failure here discards the rewriter, so no caller gets one with a partly filled set.
  VOG_TRYV(rewriter->loadNeededSHA1s());
  return rewriter;
}

Result<void> S3PackSetRewriter::loadNeededSHA1s() {
  LogDebug("collecting list of needed SHA1s in pack set");
  VOG_TRY(commitKeys, repo_.allCommitBlobKeys());
  for (const BlobKey& key : commitKeys) VOG_TRYV(repo_.addSHA1sForCommitBlobKey(key, neededSHA1s_));
  LogDebug("{} packed-sha1s needed for {}", neededSHA1s_.size(), repo_.description());
  return {};
}

Result<double> S3PackSetRewriter::utilizationOfPackId(const PackId& packId) {
  VOG_TRY(indexData, doze_.indexDataForPackId(packId));
  PackIndex index(packId, std::move(indexData));
  VOG_TRY(entries, index.packIndexEntries());
  std::uint64_t total = 0;
  std::uint64_t needed = 0;
  for (const auto& entry : entries) {
    total += entry.dataLength();
    if (neededSHA1s_.contains(entry.objectSHA1())) needed += entry.dataLength();
  }
  // An empty pack counts as fully used, which avoids dividing by zero and keeps it from becoming a
  // candidate.
  if (entries.empty() || total == 0) return 1.0;
  return static_cast<double>(needed) / static_cast<double>(total);
}

Result<void> S3PackSetRewriter::rewritePackSetWithName(std::string_view packSetName) {
  VOG_TRY(packIds, doze_.packIdsForPackSet(packSetName, StorageType::S3));
  std::set<PackId> candidates;
  for (const PackId& packId : packIds) {
    auto utilization = utilizationOfPackId(packId);
    if (!utilization) {
      LogError("error calculating utilization of {}: {}", packId.description(), utilization.error().description());
      // A pack that cannot be measured is left out, so it is neither rewritten nor deleted, while
      // the others are still considered.
      continue;
    }
    // Strictly below: 30 needed bytes of 100 give 0.3 and select the pack, 40 of 100 give 0.4 and
    // leave it.
    if (*utilization < kUtilizationThreshold) candidates.insert(packId);
  }
  // A single sparse pack is left as it is; rewriting starts with two candidates to merge.
  if (candidates.size() < 2) return {};
  return rewritePackIds(candidates);
}

Result<void> S3PackSetRewriter::rewritePackIds(const std::set<PackId>& packIds) {
  LogDetail("rewriting {} packs", packIds.size());
  // The reachable objects that the candidates' indexes list: every one must
  // come through the copy, or no old pack may be deleted (a damaged object
  // would otherwise vanish with its pack).
  std::unordered_set<std::string> listedNeeded;
  for (const PackId& packId : packIds) {
    VOG_TRY(indexData, doze_.indexDataForPackId(packId));
    VOG_TRY(entries, PackIndex(packId, std::move(indexData)).packIndexEntries());
    for (const auto& entry : entries) {
      if (neededSHA1s_.contains(entry.objectSHA1())) listedNeeded.insert(entry.objectSHA1());
    }
  }
  S3PIEInputStream input(doze_, packIds);
  S3PackOutputStream output(doze_, packIds.begin()->packSetName());
  std::unordered_set<std::string> written;
  std::uint64_t read = 0;
  for (;;) {
    auto next = input.nextPackIndexEntry();
    if (!next) {
      LogError("rewritePackIds failed");
      return std::unexpected(next.error());
    }
    if (!*next) break;
    ++read;
    const std::string& sha1 = (*next)->entry.objectSHA1();
    // An object held by several candidates is copied once, at its first appearance.
    if (neededSHA1s_.contains(sha1) && !written.contains(sha1)) {
      if (auto ok = output.writeData((*next)->data, sha1); !ok) {
        LogError("rewritePackIds failed");
        return ok;
      }
      written.insert(sha1);
    }
  }
  // The last, partly filled pack is still in the builder; it must be stored before writtenPackIds
  // is complete and before anything is deleted.
  VOG_TRYV(output.commitMutablePack());
  for (const std::string& sha1 : listedNeeded) {
    if (!written.contains(sha1)) {
      LogError("rewritePackIds failed: needed object {} could not be copied; no pack deleted", sha1);
      return fail(Repo::errorDomain(), ErrorCode::General,
                  fmt::format("needed object {} listed in packs {} could not be copied; no pack deleted", sha1,
                              packIdsDescription(packIds)));
    }
  }

  std::set<PackId> obsolete;
  for (const PackId& id : packIds) {
    // If a new pack has the same id as an old one, deleting that id would destroy the objects just
    // copied.
    if (!output.writtenPackIds().contains(id)) obsolete.insert(id);
  }
  if (written.empty()) return {};
  LogInfo("rewrote {} of {} blobs from packs {} to packs {}", written.size(), read, packIdsDescription(packIds),
          packIdsDescription(output.writtenPackIds()));
  LogDebug("deleting {} obsolete packs", obsolete.size());
  return deletePackIds(obsolete);
}

Result<void> S3PackSetRewriter::deletePackIds(const std::set<PackId>& packIds) {
  for (const PackId& packId : packIds) {
    LogInfo("deleting obsolete pack {}", packId.description());
    // The index goes first, so a failure between the two calls leaves a pack without an index, not
    // an index that names a missing pack.
    VOG_TRYV(doze_.deleteIndex(packId));
    VOG_TRYV(doze_.deletePack(packId, StorageType::S3));
  }
  return {};
}

}  // namespace vog
