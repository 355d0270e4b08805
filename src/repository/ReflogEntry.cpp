/*
 * Converts a reflog entry to and from its plist: create reads the keys that reflogPlist writes.
 * The entry's time is not in the plist; it comes from the reflog id alone.
 */
#include "repository/ReflogEntry.h"

#include <charconv>

#include "groundwork/shared/Try.h"

namespace vog {

Result<ReflogEntry> ReflogEntry::create(std::string_view reflogId, const DictNode& plist) {
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(reflogId.data(), reflogId.data() + reflogId.size(), seconds);
  // The end check rejects trailing characters: "12x" parses as 12 but stops at the x, so it fails.
  if (reflogId.empty() || ec != std::errc() || end != reflogId.data() + reflogId.size()) {
    return fail(errorDomain(), ErrorCode::General, "invalid reflog id '" + std::string(reflogId) + "'");
  }
  std::optional<BlobKey> oldHead;
  // A missing old head stays nullopt, but one that is present and yields no key fails the whole
  // entry.
  if (auto oldSHA1 = plist.stringValueForKey("oldHeadSHA1")) {
    VOG_TRY(key, BlobKey::createWithSHA1(*oldSHA1, StorageType::S3,
                                         plist.booleanValueForKey("oldHeadStretchKey"), false));
    oldHead = key;
  }
  VOG_TRY(newHead, BlobKey::createWithSHA1(plist.stringValueForKey("newHeadSHA1").value_or(""), StorageType::S3,
                                           plist.booleanValueForKey("newHeadStretchKey"), false));
  return ReflogEntry(Date::fromSeconds(static_cast<double>(seconds + kSecondsFrom1970To2001)), std::string(reflogId),
                     std::move(oldHead), std::move(newHead), plist.booleanValueForKey("isRewrite"));
}

DictNode ReflogEntry::reflogPlist(const std::optional<BlobKey>& oldHead, const BlobKey& newHead, bool isRewrite) {
  DictNode plist;
  if (oldHead) plist.putString(oldHead->sha1(), "oldHeadSHA1");
  // Written as false without an old head; the absent SHA-1 is what tells create there was none.
  plist.putBoolean(oldHead && oldHead->stretchEncryptionKey(), "oldHeadStretchKey");
  plist.putString(newHead.sha1(), "newHeadSHA1");
  plist.putBoolean(newHead.stretchEncryptionKey(), "newHeadStretchKey");
  plist.putBoolean(isRewrite, "isRewrite");
  return plist;
}

}  // namespace vog
