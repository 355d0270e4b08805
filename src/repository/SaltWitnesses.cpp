#include "repository/SaltWitnesses.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/plist/XMLPListReader.h"
#include "groundwork/shared/Log.h"
#include "repository/Commit.h"
#include "repository/ReflogEntry.h"
#include "repository/Repo.h"

namespace vog {

namespace {

// Ends the walk of the pack set once enough objects are named.
constexpr std::string_view kSaltWitnessesEnough = "SaltWitnessesEnough";

// What cannot be read tells nothing and is passed over; anything else (an
// outage) leaves the question open.
bool passedOver(const Error& error) {
  return Repo::isUnreadableObjectError(error) || error.isErrorWithDomain(PackSet::errorDomain(), ErrorCode::NotFound);
}

}  // namespace

bool SaltWitnesses::readsUnder(const CryptoKey& key, std::span<const std::uint8_t> ciphertext) {
  auto plaintext = key.decrypt(ciphertext);
  if (!plaintext) return false;
  // A tree is gzip data (deflate); anything else of the set is a commit.
  if (plaintext->size() >= 3 && (*plaintext)[0] == 0x1f && (*plaintext)[1] == 0x8b && (*plaintext)[2] == 0x08)
    return true;
  return Commit::createWithData(*plaintext).has_value();
}

Result<SaltWitnesses::Verdict> SaltWitnesses::tryFolder(Doze& doze, PackSet& trees, std::string_view folder,
                                                        std::size_t salts, const std::function<Result<Keys>()>& keys) {
  Verdict verdict{std::vector<bool>(salts, false)};
  std::optional<Keys> made;
  std::unordered_set<std::string> seen;
  auto done = [&] {
    return verdict.tried >= kObjectsTried || std::ranges::all_of(verdict.decrypts, [](bool d) { return d; });
  };
  auto tryObject = [&](const std::string& sha1) -> Result<void> {
    if (done() || !seen.insert(sha1).second) return {};
    ++verdict.tried;
    auto data = trees.dataForSHA1(sha1, true);
    if (!data) {
      if (!passedOver(data.error())) return std::unexpected(data.error());
      LogDebug("object {} of folder {} could not be read to tell its salt: {}", sha1, folder,
               data.error().description());
      return {};
    }
    // Bytes that are not the object decrypt under no key: they tell nothing.
    VOG_TRY(hashed, SHA1Hash::hashData(*data));
    if (hashed != sha1) return {};
    if (!made) {
      VOG_TRY(madeNow, keys());
      made = madeNow;
    }
    if (readsUnder(*made->legacy, *data)) return {};
    ++verdict.read;
    for (std::size_t i = 0; i < salts && i < made->stretched.size(); ++i) {
      if (!verdict.decrypts[i]) verdict.decrypts[i] = readsUnder(made->stretched[i], *data);
    }
    return {};
  };

  // The commits the reflog names first: commits of this folder, under a
  // stretched key where the entry says so. Names only bound the reads.
  VOG_TRY(ids, doze.reflogEntryIdsForBucketUUID(folder));
  std::vector<std::pair<std::int64_t, std::string>> dated;
  for (const std::string& id : ids) {
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), seconds);
    if (ec == std::errc() && end == id.data() + id.size()) dated.emplace_back(seconds, id);
  }
  std::ranges::sort(dated, std::greater<>());
  if (dated.size() > kReflogEntriesRead) dated.resize(kReflogEntriesRead);
  for (const auto& [seconds, id] : dated) {
    if (done()) break;
    auto plist = doze.reflogEntryWithId(id, folder);
    if (!plist) {
      const Error& error = plist.error();
      if (error.code() == ErrorCode::NotFound || error.code() == ErrorCode::DigestMismatch ||
          error.domain() == kXMLPlistReaderErrorDomain || error.domain() == kDictNodeErrorDomain)
        continue;
      return std::unexpected(error);
    }
    auto entry = ReflogEntry::create(id, *plist);
    if (!entry) continue;
    for (const BlobKey* key :
         {&entry->newHeadBlobKey(), entry->oldHeadBlobKey() ? &*entry->oldHeadBlobKey() : nullptr}) {
      if (key != nullptr && key->stretchEncryptionKey()) VOG_TRYV(tryObject(key->sha1()));
    }
  }
  if (done()) return verdict;

  // Then whatever else the folder's trees packs hold: its commits and trees.
  std::vector<std::string> named;
  auto walked = trees.forEachPackedObject([&](std::string_view sha1) -> Result<void> {
    std::string name(sha1);
    if (seen.contains(name) || std::ranges::find(named, name) != named.end()) return {};
    named.push_back(std::move(name));
    if (verdict.tried + named.size() >= kObjectsTried) return fail(kSaltWitnessesEnough, ErrorCode::General, "enough");
    return {};
  });
  if (!walked && walked.error().domain() != kSaltWitnessesEnough && !passedOver(walked.error()))
    return std::unexpected(walked.error());
  for (const std::string& sha1 : named) VOG_TRYV(tryObject(sha1));
  return verdict;
}

}  // namespace vog
