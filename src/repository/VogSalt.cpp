#include "repository/VogSalt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "destinations/DigestTrust.h"
#include "destinations/TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/remote/DamagedReadRetry.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/Bucket.h"
#include "repository/Commit.h"
#include "repository/DozeImpl.h"
#include "repository/LocalCacheFile.h"
#include "repository/PackSet.h"
#include "repository/Repo.h"
#include "repository/RepoClock.h"
#include "repository/SaltWitnesses.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
// Salts confirmed at their destination while a job scope is open, by
// destination, endpoint and computer.
struct Confirmations {
  std::mutex lock;
  int openScopes = 0;
  std::map<std::string, Bytes> confirmed;
};
Confirmations& confirmations() {
  static Confirmations* shared = new Confirmations();  // never destroyed: scopes may close at exit
  return *shared;
}
std::atomic<std::uint64_t> gSaltsPutBack{0};
}  // namespace

std::uint64_t VogSalt::saltsPutBack() { return gSaltsPutBack.load(); }

VogSalt::JobScope::JobScope() {
  Confirmations& c = confirmations();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.openScopes++ == 0) c.confirmed.clear();
}

VogSalt::JobScope::~JobScope() {
  Confirmations& c = confirmations();
  std::lock_guard<std::mutex> guard(c.lock);
  if (--c.openScopes == 0) c.confirmed.clear();
}

std::string VogSalt::localPath() const {
  return fmt::format("{}/Cache.noindex/{}/{}/salt.dat", UserLibrary::vogUserLibraryPath(), target_.targetUUID(),
                     computerUUID_);
}

std::string VogSalt::keptCopyPath(std::span<const std::uint8_t> salt) const {
  return fmt::format("{}/Cache.noindex/{}/{}/salt-{}.dat", UserLibrary::vogUserLibraryPath(), target_.targetUUID(),
                     computerUUID_, StringExtra::hexStringWithData(salt));
}

std::string VogSalt::confirmationKey() const {
  return fmt::format("{}\n{}\n{}", target_.targetUUID(), target_.endpoint().absoluteString(), computerUUID_);
}

Result<void> VogSalt::checkUUID() const {
  VOG_TRYV(UUIDShape::check(target_.targetUUID(), "destination UUID", errorDomain()));
  return UUIDShape::check(computerUUID_, "computer UUID", errorDomain());
}

Result<Bytes> VogSalt::destinationSalt(TargetConnection& connection, TargetConnectionDelegate* delegate,
                                       std::span<const Bytes> known) const {
  auto salt = DamagedReadRetry::run(
      fmt::format("salt of computer {}", computerUUID_),
      [&]() -> Result<Result<Bytes>> {
        auto read = connection.saltDataForComputerUUID(computerUUID_, delegate);
        if (read) return read;
        if (read.error().code() != ErrorCode::DigestMismatch) return fail(read.error());
        auto arrived = ContentDigest::arrivedBytes(read.error());
        // The very bytes this computer holds as the salt cannot have been
        // damaged into themselves: the digest the service sent is not of
        // its bytes (a server that encrypts at rest, a gateway), or the
        // digest itself was damaged on the way.
        if (arrived && arrived->size() == kSaltLength && std::ranges::find(known, *arrived) != known.end()) {
          noteDigestsAreNotOfTheBytesOnASecondAnswer(connection, read.error(), *arrived,
                                                     "the salt that arrived is the one this computer holds", delegate);
          return Result<Bytes>(std::move(*arrived));
        }
        // Where this service was shown to send digests that are not of the
        // bytes, a mismatch tells nothing: the bytes are judged as those of
        // a plain read (reads that agree, the heads).
        if (arrived && !DigestTrust::digestsAreOfTheBytes(target_)) return Result<Bytes>(std::move(*arrived));
        // Otherwise the bytes were damaged on the way: read again, like
        // bytes of the wrong length. A cache or a replica may serve the
        // same damaged copy to every read, so two reads that agree are not
        // enough where the service sends a digest.
        return read;
      },
      [&](Result<Bytes>& read) -> Result<Bytes> {
        if (!read) return fail(read.error());
        Bytes& salt = *read;
        if (salt.size() == kSaltLength) return std::move(salt);
        return fail(Error(errorDomain(), ErrorCode::General,
                          fmt::format("the salt at the destination for computer {} could not be read: {} bytes "
                                      "arrived, not {}",
                                      computerUUID_, salt.size(), kSaltLength))
                        .withUserInfo(kDamagedSaltLengthKey, static_cast<std::int64_t>(salt.size())));
      },
      delegate);
  if (!salt && salt.error().code() == ErrorCode::DigestMismatch)
    return saltVouchedForByHeads(connection, salt.error(), delegate);
  return salt;
}

void VogSalt::noteDigestsAreNotOfTheBytesOnASecondAnswer(TargetConnection& connection, const Error& mismatch,
                                                         const Bytes& bytes, std::string_view evidence,
                                                         TargetConnectionDelegate* delegate) const {
  if (!DigestTrust::digestsAreOfTheBytes(target_)) return;
  // A second answer that brings the same bytes under the same digest shows
  // the service's own digest, not one damaged on the way.
  auto again = connection.saltDataForComputerUUID(computerUUID_, delegate);
  const bool sameAnswer = !again && again.error().code() == ErrorCode::DigestMismatch &&
                          ContentDigest::arrivedBytes(again.error()) == bytes &&
                          ContentDigest::sentDigest(again.error()) == ContentDigest::sentDigest(mismatch);
  const std::string what = fmt::format("the salt of computer {}", computerUUID_);
  if (!sameAnswer) {
    LogInfo("{} (once); the next answer differs, so nothing is noted of the destination's digests",
            ContentDigest::notItsDigestText(mismatch, what));
    return;
  }
  DigestTrust::noteDigestsAreNotOfTheBytes(
      target_, fmt::format("{}, and {}, on two answers", ContentDigest::notItsDigestText(mismatch, what), evidence));
}

Result<Bytes> VogSalt::saltVouchedForByHeads(TargetConnection& connection, const Error& mismatch,
                                             TargetConnectionDelegate* delegate) const {
  // Read after read the same digest that is not of the bytes: damage that
  // repeats (a cache), or a digest that is no digest. A head whose commit
  // decrypts under the bytes tells which: damaged bytes decrypt nothing.
  const std::string text = ContentDigest::notOfTheBytesText(mismatch, "the salt");
  std::string unvouched = "no folder of it has a head there that decrypts under it";
  if (auto arrived = ContentDigest::arrivedBytes(mismatch); arrived && arrived->size() == kSaltLength) {
    const std::array<Bytes, 1> salts{*arrived};
    auto trials = tryEveryHead(connection, salts, delegate);
    if (trials) {
      const auto decrypting = std::ranges::count_if(*trials, [](const HeadTrial& t) { return t.decrypts[0]; });
      if (decrypting > 0) {
        noteDigestsAreNotOfTheBytesOnASecondAnswer(connection, mismatch, *arrived,
                                                   fmt::format("the heads of {} folders decrypt under it", decrypting),
                                                   delegate);
        return std::move(*arrived);
      }
      // No head at all (a first backup that never got one, its cache lost
      // since): refused on the ETag alone, the computer could never back up
      // again at a server whose ETags are no MD5s. A pack it stored tells.
      if (trials->empty()) {
        auto shown = packShowingETagsAreNoMD5s(delegate);
        if (!shown) {
          unvouched = fmt::format(
              "it has no head there, and its packs could not be read to tell whether the "
              "server's ETags are MD5s: {}",
              shown.error().description());
        } else if (*shown) {
          DigestTrust::noteDigestsAreNotOfTheBytes(target_, **shown);
          LogWarn("salt of computer {}: {}; it has no head there, and {}: the salt read is taken", computerUUID_, text,
                  **shown);
          return std::move(*arrived);
        } else {
          unvouched = "it has no head there, and no pack of it shows that the server's ETags are no MD5s";
        }
      }
    } else {
      unvouched = fmt::format("its heads could not be tried under it: {}", trials.error().description());
    }
  }
  LogError("salt of computer {}: {}; {}", computerUUID_, text, unvouched);
  return fail(Error(ContentDigest::errorDomain(), ErrorCode::DigestMismatch, text));
}

namespace {

// Keeps the smallest few packs of a listing that name an MD5, within a
// bound on the records read (a large backup lists many).
class SmallPacks final : public ObjectReceiver {
 public:
  static constexpr std::size_t kMaximumRecords = 5000;
  static constexpr std::size_t kKept = 3;
  static constexpr std::string_view kEnough = "enough packs listed";

  Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
    if (++records_ > kMaximumRecords) return fail(VogSalt::errorDomain(), ErrorCode::General, std::string(kEnough));
    const auto& digest = metadata.listedDigest();
    if (!metadata.path().ends_with(".pack") || !digest || digest->kind() != ContentDigest::Kind::MD5) return {};
    packs_.push_back(metadata);
    std::ranges::sort(packs_, {}, &ObjectMetadata::size);
    if (packs_.size() > kKept) packs_.pop_back();
    return {};
  }
  const std::vector<ObjectMetadata>& packs() const { return packs_; }

 private:
  std::size_t records_ = 0;
  std::vector<ObjectMetadata> packs_;
};

}  // namespace

Result<std::optional<std::string>> VogSalt::packShowingETagsAreNoMD5s(TargetConnectionDelegate* delegate) const {
  auto s3 = target_.s3();
  if (!s3) return std::nullopt;  // other services' digests are of the bytes
  const std::string& endpointPath = target_.endpoint().path();
  const std::string prefix =
      fmt::format("{}/{}/packsets/", endpointPath == "/" ? std::string() : endpointPath, computerUUID_);
  SmallPacks receiver;
  if (auto listed = (*s3)->listObjectsWithPrefix(prefix, receiver, delegate);
      !listed && listed.error().description() != SmallPacks::kEnough) {
    return fail(listed.error());
  }
  for (const ObjectMetadata& pack : receiver.packs()) {
    auto data = (*s3)->dataAtPath(pack.path(), delegate);
    if (!data) {
      LogWarn("could not read {} to tell whether the server's ETags are MD5s: {}", pack.path(),
              data.error().description());
      continue;
    }
    VOG_TRY(sha1, SHA1Hash::hashData(*data));
    const std::string name = std::filesystem::path(pack.path()).stem().string();
    if (sha1 != name) continue;  // damaged on the way or at rest: tells nothing
    VOG_TRY(md5, ContentDigest::digestOf(ContentDigest::Kind::MD5, *data));
    if (md5 == pack.listedDigest()->value()) return std::nullopt;  // whole under its MD5: ETags are MD5s
    return fmt::format(
        "its pack {} read back whole (its bytes hash to its name) under the listed ETag {}, which is "
        "not their MD5",
        pack.path(), StringExtra::hexStringWithData(pack.listedDigest()->value()));
  }
  return std::nullopt;
}

Result<Bytes> VogSalt::destinationSaltBelievingAbsenceTwice(TargetConnection& connection,
                                                            TargetConnectionDelegate* delegate,
                                                            std::span<const Bytes> known) const {
  auto salt = destinationSalt(connection, delegate, known);
  if (salt || salt.error().code() != ErrorCode::NotFound) return salt;
  // A proxy, an eventually consistent store or a hiccup answers 404 for a
  // salt that is there now and then.
  LogWarn("no salt at the destination for computer {}; asking once more", computerUUID_);
  return destinationSalt(connection, delegate, known);
}

bool VogSalt::isDamagedSaltError(const Error& error) {
  return error.domain() == errorDomain() && error.userInfoInt(kDamagedSaltLengthKey).has_value();
}

Result<Bytes> VogSalt::agreedDestinationSalt(TargetConnection& connection, TargetConnectionDelegate* delegate,
                                             std::span<const Bytes> known) const {
  // Kept from one read, a byte damaged on the way would become the key of
  // every object stored from now on, and the local copy would then call the
  // destination's right salt a different one for ever.
  std::vector<Bytes> seen;
  for (int read = 0; read < kAgreementReads; ++read) {
    VOG_TRY(salt, destinationSaltBelievingAbsenceTwice(connection, delegate, known));
    if (std::ranges::find(seen, salt) != seen.end()) return salt;
    if (!seen.empty()) {
      LogWarn("two reads of the salt at the destination for computer {} differ; reading it again", computerUUID_);
    }
    seen.push_back(std::move(salt));
  }
  std::string reads;
  for (const Bytes& salt : seen) reads += (reads.empty() ? "" : ", ") + StringExtra::hexStringWithData(salt);
  const std::string text =
      fmt::format("the salt at the destination for computer {} read differently each time ({}); not using it",
                  computerUUID_, reads);
  LogError("{}", text);
  return fail(errorDomain(), ErrorCode::General, text);
}

std::string VogSalt::differsText(std::span<const std::uint8_t> remote, std::span<const std::uint8_t> local) const {
  return fmt::format("salt at the destination ({}) differs from {} ({}) for computer {}",
                     StringExtra::hexStringWithData(remote), ownSaltName_, StringExtra::hexStringWithData(local),
                     computerUUID_);
}

Result<void> VogSalt::compareWithDestination(TargetConnection& connection, Bytes remote,
                                             std::span<const std::uint8_t> local, TargetConnectionDelegate* delegate,
                                             Bytes* agreedRemote) const {
  if (std::ranges::equal(remote, local)) return {};
  // One answer damaged on the way must not fail the job with a false reason.
  LogWarn("salt at the destination for computer {} differs from the local one; reading it once more", computerUUID_);
  const std::array<Bytes, 1> known{Bytes(local.begin(), local.end())};
  if (auto again = destinationSalt(connection, delegate, known)) {
    if (std::ranges::equal(*again, local)) return {};
    if (agreedRemote != nullptr && *again == remote) *agreedRemote = remote;
    remote = std::move(*again);
  }
  const std::string text = differsText(remote, local);
  LogError("{}", text);
  return fail(errorDomain(), ErrorCode::General, text);
}

Result<void> VogSalt::agreeWithDestination(TargetConnection& connection, std::span<const std::uint8_t> local,
                                           TargetConnectionDelegate* delegate, Bytes* agreedRemote) const {
  const std::array<Bytes, 1> known{Bytes(local.begin(), local.end())};
  auto remote = destinationSalt(connection, delegate, known);
  if (!remote && (remote.error().code() == ErrorCode::NotFound || isDamagedSaltError(remote.error()))) {
    // A proxy, an eventually consistent store or a hiccup can answer 404 for
    // a salt that is there, or damage it on the way: ask again before
    // believing it.
    LogWarn("{}; asking once more", isDamagedSaltError(remote.error())
                                        ? remote.error().description()
                                        : fmt::format("no salt at the destination for computer {}", computerUUID_));
    remote = destinationSalt(connection, delegate, known);
  }
  if (remote) return compareWithDestination(connection, std::move(*remote), local, delegate, agreedRemote);
  const bool damaged = isDamagedSaltError(remote.error());
  if (!damaged && remote.error().code() != ErrorCode::NotFound) return std::unexpected(remote.error());

  // Putting a salt there is sound only where nothing is encrypted under
  // another one; the write itself never replaces a salt that is there. A
  // salt stored short or empty (a write cut in the middle) never encrypted
  // anything: it is damage to repair.
  const std::string why =
      damaged ? remote.error().description() : fmt::format("no salt at the destination for computer {}", computerUUID_);
  VOG_TRY(seen, checkHeadsDecryptUnder(connection, local, why, delegate));
  VOG_TRYV(forgetCachedObjectLists());
  if (damaged) {
    LogWarn("{}; replacing it with {}", why, StringExtra::hexStringWithData(local));
    VOG_TRYV(connection.deleteSaltDataForComputerUUID(computerUUID_, delegate));
  } else {
    LogWarn("{}; putting the local one there", why);
  }
  VOG_TRYV(writeSalt(connection, local, seen, delegate));
  if (!damaged) gSaltsPutBack.fetch_add(1);
  return {};
}

Result<void> VogSalt::forgetCachedObjectLists() const {
  // A destination without a salt lost what was stored under it (or never
  // had it): a cached list that names those objects would make the next
  // job skip storing them, in whichever process it runs. Removed before the
  // write, so that no cut between the two leaves them.
  const std::string cache = UserLibrary::vogCachePath();
  for (const std::string& computer : {fmt::format("{}/{}/{}", cache, target_.targetUUID(), computerUUID_),
                                      fmt::format("{}/{}/glacier/{}", cache, target_.targetUUID(), computerUUID_)}) {
    for (const std::string& path : {computer + "/targetobjectset.dat", computer + "/packsets"}) {
      if (auto removed = LocalCacheFile::removeFolder(path); !removed) {
        const std::string text = fmt::format(
            "the salt of computer {} is to be put back at the destination, but the cached list of what "
            "is stored there could not be removed: {}",
            computerUUID_, removed.error().description());
        LogError("{}", text);
        return fail(Error(errorDomain(), ErrorCode::General, text).withUnderlyingError(removed.error()));
      }
    }
  }
  LogInfo("removed the cached object lists of computer {} before putting its salt back", computerUUID_);
  return {};
}

Result<void> VogSalt::writeSalt(TargetConnection& connection, std::span<const std::uint8_t> salt,
                                const HeadsSeen& before, TargetConnectionDelegate* delegate) const {
  // What arrives when the salt is read back right after is known.
  const std::array<Bytes, 1> known{Bytes(salt.begin(), salt.end())};
  auto created = connection.setSaltData(salt, computerUUID_, delegate);
  bool plain = false;
  if (!created && created.error().code() == ErrorCode::ConditionRefused) {
    plain = true;
    // Older servers take no create-only write. The reads and the head check
    // above are then the only guard, and the read-back below tells a
    // set-up that ran at the same time.
    LogWarn("{}; writing the salt for computer {} with a plain write", created.error().description(), computerUUID_);
    if (auto plain = connection.writeSaltDataWithoutCondition(salt, computerUUID_, delegate); !plain) {
      const std::string text = fmt::format(
          "could not put the salt for computer {} at the destination: {}, and a "
          "plain write failed: {}",
          computerUUID_, created.error().description(), plain.error().description());
      LogError("{}", text);
      return fail(Error(errorDomain(), ErrorCode::General, text).withUnderlyingError(plain.error()));
    }
    created = Result<void>();
  }
  // A create-only write is never made again over what it stored, except
  // where what it stored is shown damaged and nothing is encrypted under it.
  for (int writes = 1; !created && created.error().code() == ErrorCode::DamagedWrite; ++writes) {
    VOG_TRY(whole, settleDamagedSaltWrite(connection, salt, created.error(), writes, delegate));
    if (whole) {
      created = Result<void>();
      break;
    }
    created = connection.setSaltData(salt, computerUUID_, delegate);
  }
  if (!created) {
    if (created.error().code() != ErrorCode::AlreadyExists) return std::unexpected(created.error());
    // There after all (another writer, or an earlier attempt of this write).
    VOG_TRY(there, destinationSalt(connection, delegate, known));
    return compareWithDestination(connection, std::move(there), salt, delegate, nullptr);
  }
  // A server that ignores the condition lets two set-ups at once both
  // succeed; the one whose salt is not there must not go on with it.
  auto back = destinationSalt(connection, delegate, known);
  if (!back && back.error().code() == ErrorCode::NotFound) back = destinationSalt(connection, delegate, known);
  if (!back) {
    const std::string text = fmt::format("the salt put at the destination for computer {} could not be read back: {}",
                                         computerUUID_, back.error().description());
    LogError("{}", text);
    return fail(Error(errorDomain(), ErrorCode::General, text).withUnderlyingError(back.error()));
  }
  if (auto same = compareWithDestination(connection, std::move(*back), salt, delegate, nullptr); !same) {
    return fail(errorDomain(), ErrorCode::General,
                fmt::format("{} right after it was written (another set-up may have written its own at the same "
                            "time)",
                            same.error().description()));
  }
  // A plain write replaces what another set-up wrote after this one's
  // checks, and so does a create-only write on a server that takes the
  // condition but does not honour it; that set-up may have backed up under
  // its salt meanwhile. The read-back cannot tell, the heads can.
  return checkEveryHeadDecryptsAfterWrite(connection, salt, plain, before, delegate);
}

Result<bool> VogSalt::settleDamagedSaltWrite(TargetConnection& connection, std::span<const std::uint8_t> salt,
                                             const Error& damaged, int writes,
                                             TargetConnectionDelegate* delegate) const {
  const std::array<Bytes, 1> known{Bytes(salt.begin(), salt.end())};
  const std::string hex = StringExtra::hexStringWithData(salt);
  // The read-back may have been what was damaged, on its way back.
  auto there = destinationSalt(connection, delegate, known);
  if (there && std::ranges::equal(*there, salt)) {
    LogWarn("the salt {} written for computer {} read back damaged ({}), and read again it is whole", hex,
            computerUUID_, damaged.description());
    return true;
  }
  auto leave = [&](const std::string& why) -> Result<bool> {
    const std::string text = fmt::format(
        "the salt {} written for computer {} was not stored whole ({}), and {}; what is stored there was "
        "left as it is",
        hex, computerUUID_, damaged.description(), why);
    LogError("{}", text);
    return fail(Error(errorDomain(), ErrorCode::General, text).withUnderlyingError(damaged));
  };
  if (writes >= kSaltWrites) return leave(fmt::format("it was written {} times", writes));
  // What is there now: what this very write stored, damaged (bytes that
  // cannot be read as a salt, or other bytes), or nothing at all.
  std::optional<Bytes> stored;
  if (there) {
    stored = std::move(*there);
  } else if (there.error().code() == ErrorCode::DigestMismatch) {
    stored = ContentDigest::arrivedBytes(there.error());
  } else if (there.error().code() != ErrorCode::NotFound && !isDamagedSaltError(there.error())) {
    return leave(fmt::format("reading what is stored failed ({})", there.error().description()));
  }
  if (stored && stored->size() == kSaltLength) {
    // Only another set-up that wrote meanwhile and backed up under it could
    // have made these bytes a salt that matters: the heads tell.
    const std::array<Bytes, 1> salts{*stored};
    auto trials = tryEveryHead(connection, salts, delegate);
    if (!trials) return leave(fmt::format("the heads could not be tried under it ({})", trials.error().description()));
    const auto under = underFirstSalt(*trials);
    if (under.decrypting > 0 || under.unreadable != nullptr) {
      return leave(under.decrypting > 0 ? fmt::format("a head decrypts under the {} stored there",
                                                      StringExtra::hexStringWithData(*stored))
                                        : fmt::format("the head of folder {} could not be read ({})",
                                                      under.unreadable->folder, under.unreadable->unreadable));
    }
    VOG_TRY(keptAt, keepCopy(*stored));
    LogWarn(
        "the salt {} written for computer {} arrived damaged ({} was stored, kept at {}), and no head decrypts "
        "under that; removing it and writing the salt again",
        hex, computerUUID_, StringExtra::hexStringWithData(*stored), keptAt);
  } else {
    LogWarn("the salt {} written for computer {} arrived damaged ({}); removing what was stored and writing it again",
            hex, computerUUID_, damaged.description());
  }
  VOG_TRYV(connection.deleteSaltDataForComputerUUID(computerUUID_, delegate));
  return false;
}

Result<std::vector<std::string>> VogSalt::headFolderUUIDs(TargetConnection& connection,
                                                          TargetConnectionDelegate* delegate) const {
  const std::string& endpointPath = target_.endpoint().path();
  const std::string bucketData =
      fmt::format("{}/{}/bucketdata/", endpointPath == "/" ? std::string() : endpointPath, computerUUID_);
  constexpr std::string_view kHeadSuffix = "/refs/heads/master";
  VOG_TRY(paths, connection.pathsWithPrefix(bucketData, delegate));
  std::vector<std::string> folders;
  for (const std::string& path : paths) {
    if (!path.starts_with(bucketData) || !path.ends_with(kHeadSuffix)) continue;
    const std::string_view folder =
        std::string_view(path).substr(bucketData.size(), path.size() - bucketData.size() - kHeadSuffix.size());
    if (UUIDShape::isUUID(folder)) folders.emplace_back(folder);
  }
  return folders;
}

Result<std::optional<Bytes>> VogSalt::headCommitCiphertext(DozeImpl& doze, PackSet& trees, const std::string& folder,
                                                           bool listed, bool* headless) const {
  auto head = doze.headBlobKeyForBucketUUID(folder);
  if (!head && head.error().code() == ErrorCode::NotFound) {
    // A folder of the list without a head has not been backed up yet; a
    // head the listing shows and a read does not find is a picture that
    // cannot be told.
    if (!listed) {
      *headless = true;
      return std::optional<Bytes>();
    }
    return fail(errorDomain(), ErrorCode::General, "the listing shows its head, and reading it finds none");
  }
  if (!head) return std::unexpected(head.error());
  if (!head->stretchEncryptionKey()) return std::optional<Bytes>();  // not encrypted under any salt
  auto ciphertext = trees.dataForSHA1(head->sha1(), true);
  if (!ciphertext && ciphertext.error().isErrorWithDomain(PackSet::errorDomain(), ErrorCode::NotFound)) {
    return fail(Repo::errorDomain(), ErrorCode::NotFound,
                fmt::format("its commit {} is in none of the folder's packs", head->sha1()));
  }
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // Bytes that are not the commit decrypt under no salt: they tell nothing
  // of the salt.
  VOG_TRY(sha1, SHA1Hash::hashData(*ciphertext));
  if (sha1 != head->sha1()) {
    return fail(Error(Repo::errorDomain(), ErrorCode::General,
                      fmt::format("its commit {} is damaged: its bytes hash to {}", head->sha1(), sha1))
                    .withUserInfo(Repo::kDamagedObjectKey, std::int64_t{1}));
  }
  return std::optional<Bytes>(std::move(*ciphertext));
}

Result<void> VogSalt::decryptsCommit(std::string_view password, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> ciphertext) {
  VOG_TRY(key, CryptoKey::createWithPassword(password, salt));
  VOG_TRY(plaintext, key.decrypt(ciphertext));
  VOG_TRYV(Commit::createWithData(plaintext));
  return {};
}

Result<VogSalt::HeadsSeen> VogSalt::checkHeadsDecryptUnder(TargetConnection& connection,
                                                           std::span<const std::uint8_t> salt, std::string_view why,
                                                           TargetConnectionDelegate* delegate) const {
  const std::string hex = StringExtra::hexStringWithData(salt);
  auto refuse = [&](std::string_view what) {
    const std::string text = fmt::format("{}, and the salt to put there ({}) {}; not writing it", why, hex, what);
    LogError("{}", text);
    return fail(errorDomain(), ErrorCode::General, text);
  };
  const std::array<Bytes, 1> salts{Bytes(salt.begin(), salt.end())};
  auto trials = tryEveryHead(connection, salts, delegate);
  if (!trials) {
    return refuse(
        fmt::format("could not be tried against the heads of its folders ({})", trials.error().description()));
  }
  const auto [decrypting, refusing, unreadable, notReadThisTime] = underFirstSalt(*trials);
  // Every folder's objects are encrypted under the one salt: a commit that
  // decrypts and reads as a commit shows that the salt is the one. Every
  // head counts: one that decrypts under it not (damaged, or not of this
  // computer's backups), whichever folder sorts first, keeps no salt that
  // decrypts the others from going back where none is.
  if (trials->empty() || decrypting > 0) {
    logHeadsDecryptingUnderNoSalt(*trials, hex);
    HeadsSeen seen;
    for (const HeadTrial& trial : *trials) seen.push_back(trial.folder);
    return seen;
  }
  if (refusing != nullptr) {
    const std::size_t others = trials->size() - 1;
    return refuse(
        fmt::format("does not decrypt {}{}", triedText(*refusing),
                    others == 0 ? std::string() : fmt::format(", nor any of the {} other heads there", others)));
  }
  return refuse(fmt::format("does not decrypt the head of folder {} ({})", unreadable->folder, unreadable->unreadable));
}

Result<std::set<std::string>> VogSalt::foldersWithHeads(TargetConnection& connection,
                                                        TargetConnectionDelegate* delegate,
                                                        std::set<std::string>* listed) const {
  VOG_TRY(listedHeads, headFolderUUIDs(connection, delegate));
  listed->insert(listedHeads.begin(), listedHeads.end());
  // The folder list as well: a listing of heads that leaves one out (an
  // answer cut short, a server that lists late) must not hide it.
  std::set<std::string> folders = *listed;
  auto configured = connection.bucketUUIDsForComputerUUID(computerUUID_, false, delegate);
  if (!configured && configured.error().code() != ErrorCode::NotFound) return std::unexpected(configured.error());
  if (configured) folders.insert(configured->begin(), configured->end());
  return folders;
}

Result<const std::vector<CryptoKey>*> VogSalt::SaltKeys::stretched() {
  if (!stretched_) {
    VOG_TRYV(readPassword());
    std::vector<CryptoKey> keys;
    for (const Bytes& salt : salts_) {
      VOG_TRY(key, CryptoKey::createWithPassword(*password_, std::span<const std::uint8_t>(salt)));
      keys.push_back(std::move(key));
    }
    stretched_ = std::move(keys);
  }
  return &*stretched_;
}

Result<const CryptoKey*> VogSalt::SaltKeys::legacy() {
  if (!legacy_) {
    VOG_TRYV(readPassword());
    VOG_TRY(key, CryptoKey::createLegacyWithPassword(*password_));
    legacy_ = std::move(key);
  }
  return &*legacy_;
}

Result<void> VogSalt::SaltKeys::readPassword() {
  if (password_) return {};
  VOG_TRY(password, AppKeychain::shared().encryptionPasswordForS3BucketName(
                        Bucket::encryptionPasswordNameForTarget(owner_.target_), owner_.computerUUID_));
  password_ = std::move(password);
  return {};
}

Result<std::optional<VogSalt::HeadTrial>> VogSalt::triedByOtherObjects(DozeImpl& doze, PackSet& trees,
                                                                       const std::string& folder, std::string_view why,
                                                                       SaltKeys& keys) const {
  // A head that names a commit which never existed (a digit changed at
  // rest, by a tool, in a copy of the set) tells nothing of a salt; what
  // else the folder stored does.
  auto verdict = SaltWitnesses::tryFolder(doze, trees, folder, keys.count(), [&]() -> Result<SaltWitnesses::Keys> {
    VOG_TRY(stretched, keys.stretched());
    VOG_TRY(legacy, keys.legacy());
    return SaltWitnesses::Keys{*stretched, legacy};
  });
  if (!verdict) {
    // An outage, or no password: the question stays open.
    return std::optional(HeadTrial{
        folder, std::vector<bool>(keys.count(), false),
        fmt::format("{}, and its other commits and trees could not be read: {}", why, verdict.error().description())});
  }
  if (verdict->read == 0) return std::optional<HeadTrial>();
  HeadTrial trial{folder, std::move(verdict->decrypts), {}};
  trial.instead = why;
  trial.othersRead = verdict->read;
  return std::optional(std::move(trial));
}

Result<std::vector<VogSalt::HeadTrial>> VogSalt::tryEveryHead(TargetConnection& connection,
                                                              std::span<const Bytes> salts,
                                                              TargetConnectionDelegate* delegate,
                                                              bool headlessFolders) const {
  std::vector<HeadTrial> trials;
  std::set<std::string> listed;
  VOG_TRY(folders, foldersWithHeads(connection, delegate, &listed));
  if (folders.empty()) return trials;
  VOG_TRY(doze, DozeImpl::create(target_, computerUUID_, nullptr, nullptr, delegate));
  SaltKeys keys(*this, salts);
  std::vector<std::string> headless;
  for (const std::string& folder : folders) {
    PackSet trees(*doze, StorageType::S3, folder + "-trees", true, false);
    bool hasNoHead = false;
    auto ciphertext = headCommitCiphertext(*doze, trees, folder, listed.contains(folder), &hasNoHead);
    if (!ciphertext) {
      const Error& error = ciphertext.error();
      const bool damaged = error.userInfoInt(Doze::kDamagedHeadKey).has_value() || Repo::isUnreadableObjectError(error);
      if (damaged) {
        VOG_TRY(other, triedByOtherObjects(*doze, trees, folder,
                                           fmt::format("its head could not be read ({})", error.description()), keys));
        if (other) {
          trials.push_back(std::move(*other));
          continue;
        }
      }
      trials.push_back(HeadTrial{folder, std::vector<bool>(salts.size(), false),
                                 damaged ? fmt::format("{}, and no other commit or tree of the folder encrypted under "
                                                       "a salt could be read",
                                                       error.description())
                                         : error.description(),
                                 damaged});
      continue;
    }
    if (!*ciphertext) {
      if (hasNoHead) headless.push_back(folder);
      continue;
    }
    VOG_TRY(stretched, keys.stretched());
    HeadTrial trial{folder, {}, {}};
    for (const CryptoKey& key : *stretched) {
      auto plaintext = key.decrypt(**ciphertext);
      trial.decrypts.push_back(plaintext && Commit::createWithData(*plaintext).has_value());
    }
    trials.push_back(std::move(trial));
  }
  // Nothing that reads tells of the salts: what a folder without a head
  // stored (a first backup whose head was never written) is all there is.
  const auto under = underFirstSalt(trials);
  if (!headlessFolders || under.decrypting > 0 || under.refusing != nullptr || under.notReadThisTime != nullptr)
    return trials;
  for (const std::string& folder : headless) {
    PackSet trees(*doze, StorageType::S3, folder + "-trees", true, false);
    VOG_TRY(other, triedByOtherObjects(*doze, trees, folder, "it has no head there", keys));
    if (other) trials.push_back(std::move(*other));
  }
  return trials;
}

VogSalt::HeadsUnderSalt VogSalt::underFirstSalt(const std::vector<HeadTrial>& trials) {
  HeadsUnderSalt under;
  for (const HeadTrial& trial : trials) {
    if (!trial.unreadable.empty()) {
      if (under.unreadable == nullptr) under.unreadable = &trial;
      if (under.notReadThisTime == nullptr && !trial.damaged) under.notReadThisTime = &trial;
    } else if (trial.decrypts[0]) {
      ++under.decrypting;
    } else if (under.refusing == nullptr) {
      under.refusing = &trial;
    }
  }
  return under;
}

void VogSalt::logHeadsDecryptingUnderNoSalt(const std::vector<HeadTrial>& trials, std::string_view salts) const {
  for (const HeadTrial& trial : trials) {
    if (!trial.unreadable.empty()) {
      LogWarn("the head of folder {} of computer {} could not be read: {}", trial.folder, computerUUID_,
              trial.unreadable);
    } else if (std::ranges::none_of(trial.decrypts, [](bool decrypts) { return decrypts; })) {
      LogWarn("{} of computer {} {} under no salt tried ({}): {} damaged, or not of this computer's backups",
              triedText(trial), computerUUID_, trial.instead.empty() ? "decrypts" : "decrypt", salts,
              trial.instead.empty() ? "it is" : "they are");
    }
  }
}

std::string VogSalt::triedText(const HeadTrial& trial) {
  if (trial.instead.empty()) return fmt::format("the head of folder {}", trial.folder);
  return fmt::format("the {} commits and trees of folder {} that were read ({})", trial.othersRead, trial.folder,
                     trial.instead);
}

Result<Bytes> VogSalt::settleDifferingSalts(TargetConnection& connection, const Bytes& remote, const Bytes& local,
                                            const Error& differs, TargetConnectionDelegate* delegate) const {
  // Every head counts: the first one found may be the one a damaged local
  // copy encrypted, while the others all stand for the destination's salt.
  const std::array<Bytes, 2> salts{remote, local};
  auto trials = tryEveryHead(connection, salts, delegate);
  if (!trials) {
    LogError("could not tell which salt decrypts: {}", trials.error().description());
    return std::unexpected(differs);
  }
  const std::string remoteHex = StringExtra::hexStringWithData(remote);
  const std::string localHex = StringExtra::hexStringWithData(local);
  std::size_t underRemote = 0;
  std::size_t underLocal = 0;
  std::size_t unreadable = 0;
  for (const HeadTrial& trial : *trials) {
    unreadable += trial.unreadable.empty() ? 0 : 1;
    underRemote += trial.decrypts[0] ? 1 : 0;
    underLocal += trial.decrypts[1] ? 1 : 0;
  }
  logHeadsDecryptingUnderNoSalt(*trials, fmt::format("{}, {}", remoteHex, localHex));
  if (underRemote > underLocal) {
    for (const HeadTrial& trial : *trials) {
      if (trial.decrypts[1] && !trial.decrypts[0]) {
        LogError(
            "the head of folder {} decrypts only under the local salt {} of computer {}, which the destination does "
            "not hold; its backups cannot be restored with the destination's salt",
            trial.folder, localHex, computerUUID_);
      }
    }
    // The local copy went wrong (a copy from another set-up, or one damaged
    // here); what it decrypts stays restorable with the copy kept.
    LogWarn(
        "the local salt {} for computer {} decrypts {} of the heads there, and the destination's {} decrypts {}; "
        "replacing the local copy",
        localHex, computerUUID_, underLocal, remoteHex, underRemote);
    VOG_TRYV(writeLocalCopy(remote));
    return remote;
  }
  // A salt under which no head decrypts protects nothing, while it keeps
  // the set-up that made every one of those backups from going on: another
  // set-up's write left it there. Only a whole picture tells so.
  const std::size_t readable = trials->size() - unreadable;
  if (readable > 0 && unreadable == 0 && underRemote == 0 && underLocal == readable) {
    VOG_TRYV(putLocalSaltBackOver(connection, remote, local, *trials, delegate));
    return local;
  }
  // No folder has an encrypted head there: neither salt encrypts a backup
  // (this computer's salt write arrived damaged before its first backup,
  // or another set-up put its own there before backing up). The
  // destination's, on which two reads agree, is taken; the local copy is
  // kept beside it. A head that decrypts under neither (or with a password
  // that is not the one) keeps this from happening: it may be a backup.
  if (trials->empty()) {
    const std::string keptAt = keptCopyPath(local);
    LogWarn(
        "the salt at the destination for computer {} ({}) differs from the local salt ({}), and no folder of it has "
        "a head there, so that neither encrypts a backup; taking the destination's salt (the local salt is kept at "
        "{})",
        computerUUID_, remoteHex, localHex, keptAt);
    VOG_TRYV(writeLocalCopy(remote));
    return remote;
  }
  return std::unexpected(differs);
}

Result<void> VogSalt::putLocalSaltBackOver(TargetConnection& connection, const Bytes& remote, const Bytes& local,
                                           const std::vector<HeadTrial>& trials,
                                           TargetConnectionDelegate* delegate) const {
  VOG_TRY(keptAt, keepCopy(remote));
  LogWarn(
      "the salt at the destination for computer {} ({}) decrypts none of the {} heads of its folders there, and the "
      "local salt ({}) decrypts every one: another set-up of this computer wrote its own salt at the same time and "
      "left it there; putting the local salt back (the salt replaced is kept at {}); set this computer up at that "
      "destination from one place only",
      computerUUID_, StringExtra::hexStringWithData(remote), trials.size(), StringExtra::hexStringWithData(local),
      keptAt);
  return replaceDestinationSalt(connection, local, trials, delegate);
}

Result<void> VogSalt::replaceDestinationSalt(TargetConnection& connection, const Bytes& salt,
                                             const std::vector<HeadTrial>& trials,
                                             TargetConnectionDelegate* delegate) const {
  // Removed, then written create-only: a set-up that writes in between is
  // met as any other. A cut between the two leaves no salt, which the next
  // job puts back from the local copy.
  VOG_TRYV(connection.deleteSaltDataForComputerUUID(computerUUID_, delegate));
  HeadsSeen seen;
  for (const HeadTrial& trial : trials) seen.push_back(trial.folder);
  return writeSalt(connection, salt, seen, delegate);
}

Result<std::optional<std::string>> VogSalt::confirmAfterHeadWrite(std::span<const std::uint8_t> salt,
                                                                  std::string_view folder,
                                                                  TargetConnectionDelegate* delegate) const {
  VOG_TRYV(checkUUID());
  VOG_TRY(connection, target_.newConnection());
  const Bytes own(salt.begin(), salt.end());
  const std::array<Bytes, 1> known{own};
  const std::string hex = StringExtra::hexStringWithData(salt);
  auto refuse = [&](const std::string& text) -> Result<std::optional<std::string>> {
    LogError("{}", text);
    return fail(errorDomain(), ErrorCode::General, text);
  };
  auto remote = destinationSaltBelievingAbsenceTwice(*connection, delegate, known);
  if (remote && *remote == own) return std::optional<std::string>();
  if (!remote && remote.error().code() == ErrorCode::NotFound) {
    // Reads that answer "absent" prove nothing (a replica that lags, a 404
    // on the way), and the backup was made: the next backup's check before
    // its head move finds the salt, or puts it back.
    LogWarn(
        "the salt of computer {} ({}) read as absent right after the head of folder {} was written under it; the "
        "next backup checks it again before it moves a head",
        computerUUID_, hex, folder);
    return std::optional<std::string>();
  }
  if (!remote) {
    return refuse(fmt::format(
        "the salt at the destination for computer {} could not be read right after the head of folder {} was "
        "written under {}: {}; that head stays, and the next backup checks the salt again",
        computerUUID_, folder, hex, remote.error().description()));
  }
  const std::string otherHex = StringExtra::hexStringWithData(*remote);
  auto again = destinationSalt(*connection, delegate, known);
  if (again && *again == own) return std::optional<std::string>();
  if (!again || *again != *remote) {
    return refuse(fmt::format(
        "the salt at the destination for computer {} read as {}, then {}, right after the head of folder {} was "
        "written under {}: the reads of the salt disagree; that head stays, and the next backup checks the salt "
        "again",
        computerUUID_, otherHex,
        again ? fmt::format("as {}", StringExtra::hexStringWithData(*again))
              : fmt::format("could not be read ({})", again.error().description()),
        folder, hex));
  }
  // Another set-up's salt landed between this job's check and its head
  // write. That set-up's own check before its first head move fails while
  // the salt is not its own, so this job's head is the only one under
  // either, unless that set-up backed up already: the heads tell.
  const std::array<Bytes, 2> salts{*remote, own};
  auto trials = tryEveryHead(*connection, salts, delegate);
  if (!trials) {
    return refuse(fmt::format(
        "the salt at the destination for computer {} is now {}, not {}, under which the head of folder {} was just "
        "written, and the heads of its folders could not be tried under both ({}); that head stays, and the salt "
        "was not put back",
        computerUUID_, otherHex, hex, folder, trials.error().description()));
  }
  const auto [underOther, refusing, unreadable, notReadThisTime] = underFirstSalt(*trials);
  if (unreadable != nullptr) {
    return refuse(fmt::format(
        "the salt at the destination for computer {} is now {}, not {}, under which the head of folder {} was just "
        "written, and the head of folder {} could not be read ({}); that head stays, and the salt was not put back",
        computerUUID_, otherHex, hex, folder, unreadable->folder, unreadable->unreadable));
  }
  if (underOther > 0) {
    const auto decrypting = std::ranges::find_if(*trials, [](const HeadTrial& t) { return t.decrypts[0]; });
    return refuse(fmt::format(
        "the salt at the destination for computer {} is now {}, not {}, under which the head of folder {} was just "
        "written: another set-up of this computer wrote its own salt at the same time and backed up under it (the "
        "head of folder {} decrypts under it); this computer's backups are now under two salts, and that head "
        "restores only with the local salt; set this computer up at that destination from one place only",
        computerUUID_, otherHex, hex, folder, decrypting->folder));
  }
  VOG_TRY(keptAt, keepCopy(*remote));
  const std::string text = fmt::format(
      "the salt at the destination for computer {} became {} between this backup's check and the write of the head "
      "of folder {}: another set-up of this computer wrote its own salt at the same time, and no head decrypts under "
      "it; the salt this backup was made under ({}) was put back at once (the other is kept at {}); set this "
      "computer up at that destination from one place only",
      computerUUID_, otherHex, folder, hex, keptAt);
  LogWarn("{}", text);
  VOG_TRYV(replaceDestinationSalt(*connection, own, *trials, delegate));
  return std::optional<std::string>(text);
}

Result<void> VogSalt::checkEveryHeadDecryptsAfterWrite(TargetConnection& connection, std::span<const std::uint8_t> salt,
                                                       bool plain, const HeadsSeen& before,
                                                       TargetConnectionDelegate* delegate) const {
  const std::string_view how = plain ? "with a plain write (the destination takes no create-only write)"
                                     : "(the server took the create-only write but may not honour it)";
  const std::array<Bytes, 1> salts{Bytes(salt.begin(), salt.end())};
  auto checkFailed = [&](std::string_view reason) {
    const std::string text = fmt::format(
        "the salt for computer {} was put at the destination {}, and its folders' heads could not be "
        "checked against it: {}",
        computerUUID_, how, reason);
    LogError("{}", text);
    return fail(errorDomain(), ErrorCode::General, text);
  };
  auto trials = tryEveryHead(connection, salts, delegate);
  if (!trials) return checkFailed(trials.error().description());
  // A head that was there before the write, and did not decrypt then, is
  // damaged or not of this computer's backups: no race made it. One that
  // appeared since was written by another set-up under its own salt.
  const HeadTrial* cutOff = nullptr;
  bool anyDecrypts = false;
  for (const HeadTrial& trial : *trials) {
    const bool seenBefore = std::ranges::find(before, trial.folder) != before.end();
    if (!trial.unreadable.empty()) {
      if (!seenBefore) return checkFailed(fmt::format("the head of folder {}: {}", trial.folder, trial.unreadable));
      continue;
    }
    if (trial.decrypts[0]) {
      anyDecrypts = true;
    } else if (!seenBefore && cutOff == nullptr) {
      cutOff = &trial;
    }
  }
  if (cutOff == nullptr) {
    logHeadsDecryptingUnderNoSalt(*trials, StringExtra::hexStringWithData(salt));
    return {};
  }
  std::string text = fmt::format(
      "the salt for computer {} was put at the destination {}, and the head of folder {} does not decrypt under "
      "it: another set-up of this computer wrote its own salt at the same time, and that folder's backups cannot be "
      "restored with the salt now there; set this computer up at that destination from one place only",
      computerUUID_, how, cutOff->folder);
  // A salt that decrypts no head there protects nothing, while it keeps the
  // set-up that made those backups from putting its own salt back (it would
  // find a salt that differs, for ever): it goes again. That set-up's next
  // job finds no salt and puts its own back, as after any loss.
  if (!anyDecrypts) {
    if (auto removed = connection.deleteSaltDataForComputerUUID(computerUUID_, delegate); removed) {
      text +=
          ". The salt written here decrypts no head there and was removed again, so that the set-up that made "
          "those backups puts its own back at its next backup";
    } else {
      text += fmt::format(". The salt written here decrypts no head there, and removing it again failed: {}",
                          removed.error().description());
    }
  }
  LogError("{}", text);
  return fail(errorDomain(), ErrorCode::General, text);
}

void VogSalt::removeOtherCopies(TargetConnection& connection, std::span<const std::uint8_t> salt,
                                TargetConnectionDelegate* delegate) const {
  // Only now is it known which copy is the salt; a copy left is harmless.
  if (auto removed = connection.removeOtherSaltCopies(salt, computerUUID_, delegate); !removed) {
    LogWarn("could not remove other copies of the salt of computer {}: {}", computerUUID_,
            removed.error().description());
  }
}

Bytes VogSalt::copyDecryptingMostHeads(TargetConnection& connection, Bytes agreed,
                                       TargetConnectionDelegate* delegate) const {
  auto copies = connection.saltCopiesForComputerUUID(computerUUID_, delegate);
  if (!copies) {
    LogWarn("could not list the copies of the salt of computer {}: {}", computerUUID_, copies.error().description());
    return agreed;
  }
  // The copy read first, then every other whole one.
  std::vector<Bytes> whole{agreed};
  for (Bytes& copy : *copies) {
    if (copy.size() == kSaltLength && std::ranges::find(whole, copy) == whole.end()) whole.push_back(std::move(copy));
  }
  if (whole.size() < 2) return agreed;
  // Of two whole copies (two set-ups that raced), the one the backups were
  // made under is the salt, whichever the service lists first.
  auto trials = tryEveryHead(connection, whole, delegate);
  if (!trials) {
    LogWarn("{} copies of the salt of computer {}, and which decrypts its heads could not be told: {}", whole.size(),
            computerUUID_, trials.error().description());
    return agreed;
  }
  std::vector<std::size_t> decrypted(whole.size(), 0);
  for (const HeadTrial& trial : *trials) {
    for (std::size_t i = 0; i < whole.size(); ++i) decrypted[i] += trial.decrypts[i] ? 1 : 0;
  }
  const std::size_t best = static_cast<std::size_t>(std::ranges::max_element(decrypted) - decrypted.begin());
  if (decrypted[best] == decrypted[0]) return agreed;
  LogWarn("of {} copies of the salt of computer {}, {} decrypts {} heads and {} (read first) {}; using {}",
          whole.size(), computerUUID_, StringExtra::hexStringWithData(whole[best]), decrypted[best],
          StringExtra::hexStringWithData(agreed), decrypted[0], StringExtra::hexStringWithData(whole[best]));
  return whole[best];
}

Result<Bytes> VogSalt::confirmLocalCopy(Bytes local, TargetConnectionDelegate* delegate) {
  const std::string key = confirmationKey();
  Confirmations& c = confirmations();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.confirmed.find(key);
    if (it != c.confirmed.end() && it->second == local) return local;
  }
  VOG_TRY(connection, target_.newConnection());
  Bytes agreedRemote;
  if (auto agreed = agreeWithDestination(*connection, local, delegate, &agreedRemote); !agreed) {
    if (agreedRemote.empty()) return std::unexpected(agreed.error());
    // Two reads agree on another salt: the heads tell which one is wrong.
    VOG_TRY(settled, settleDifferingSalts(*connection, agreedRemote, local, agreed.error(), delegate));
    local = std::move(settled);
  }
  removeOtherCopies(*connection, local, delegate);
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.openScopes > 0) c.confirmed.insert_or_assign(key, local);
  return local;
}

Result<Bytes> VogSalt::saltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID());
  const std::string path = localPath();
  auto local = LocalCacheFile::read(path, kSaltLength);
  if (!local && LocalCacheFile::isNotARegularFileError(local.error())) return std::unexpected(local.error());
  if (!local) {
    LogError("error reading {}: {}", path, local.error().localizedDescription());
  } else if (*local) {
    if ((*local)->size() == kSaltLength) return confirmLocalCopy(std::move(**local), delegate);
    LogWarn("ignoring local salt {} of {} bytes", path, (*local)->size());
  }
  return saltFromTargetWithTargetConnectionDelegate(delegate);
}

Result<Bytes> VogSalt::saltFromTargetWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID());
  VOG_TRY(connection, target_.newConnection());
  const std::string path = localPath();
  // A local copy is not taken here, but bytes equal to it are no damage.
  std::vector<Bytes> known;
  if (auto local = LocalCacheFile::read(path, kSaltLength); local && *local && (*local)->size() == kSaltLength)
    known.push_back(std::move(**local));
  VOG_TRY(agreed, agreedDestinationSalt(*connection, delegate, known));
  Bytes salt = copyDecryptingMostHeads(*connection, std::move(agreed), delegate);
  VOG_TRYV(checkTakenSaltDecryptsAHead(*connection, salt, delegate));
  removeOtherCopies(*connection, salt, delegate);
  if (auto kept = writeLocalCopy(salt); !kept) {
    LogError("error caching salt data to {}: {}", path, kept.error().localizedDescription());
  }
  Confirmations& c = confirmations();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.openScopes > 0) c.confirmed.insert_or_assign(confirmationKey(), salt);
  return salt;
}

Result<void> VogSalt::saveSalt(std::span<const std::uint8_t> salt, TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID());
  if (salt.size() != kSaltLength) {
    return fail(errorDomain(), ErrorCode::General,
                fmt::format("salt must be {} bytes, not {}", kSaltLength, salt.size()));
  }
  VOG_TRY(connection, target_.newConnection());
  VOG_TRYV(agreeWithDestination(*connection, salt, delegate, nullptr));
  removeOtherCopies(*connection, salt, delegate);
  return writeLocalCopy(salt);
}

Result<void> VogSalt::checkTakenSaltDecryptsAHead(TargetConnection& connection, const Bytes& salt,
                                                  TargetConnectionDelegate* delegate) const {
  // Whatever the service's digests are, reads that agree can still bring
  // the same damaged copy, or a salt another set-up left in the place of
  // the one the backups were made under: where heads exist, one decides.
  const std::string hex = StringExtra::hexStringWithData(salt);
  auto refuse = [&](const std::string& text) {
    LogError("{}", text);
    return fail(errorDomain(), ErrorCode::General, text);
  };
  const std::array<Bytes, 1> salts{salt};
  auto trials = tryEveryHead(connection, salts, delegate, true);
  if (!trials) {
    return refuse(fmt::format(
        "the salt at the destination for computer {} ({}) could not be tried against the heads of its folders "
        "there: {}; not taking it",
        computerUUID_, hex, trials.error().description()));
  }
  const auto [decrypting, refusing, unreadable, notReadThisTime] = underFirstSalt(*trials);
  if (decrypting > 0) {
    logHeadsDecryptingUnderNoSalt(*trials, hex);
    return {};
  }
  if (refusing != nullptr && !refusing->instead.empty() &&
      std::ranges::none_of(*trials, [](const HeadTrial& t) { return t.unreadable.empty() && t.instead.empty(); })) {
    // Nothing but a head that tells nothing would vouch for it: what the
    // folders stored besides says it is not the salt of those backups.
    return refuse(fmt::format(
        "the salt at the destination for computer {} ({}) decrypts nothing stored of folder {} there: {}, and none "
        "of the {} commits and trees of it that were read decrypts under it; it is not the salt those backups "
        "were made under (it was replaced, or another set-up of this computer wrote its own), and what is stored "
        "under it could not be restored with them; not taking it, and nothing is stored under it; put the salt "
        "those backups were made under back at the destination",
        computerUUID_, hex, refusing->folder, refusing->instead, refusing->othersRead));
  }
  if (refusing != nullptr) {
    const auto head =
        std::ranges::find_if(*trials, [](const HeadTrial& t) { return t.unreadable.empty() && t.instead.empty(); });
    return refuse(fmt::format(
        "the salt at the destination for computer {} ({}) decrypts none of the heads of its folders there (that of "
        "folder {} among them): another set-up of this computer wrote its own salt at the same time and left it "
        "there, and those backups cannot be restored with it; not taking it (the set-up that made them puts its own "
        "salt back at its next backup); set this computer up at that destination from one place only",
        computerUUID_, hex, head->folder));
  }
  if (notReadThisTime != nullptr) {
    return refuse(fmt::format(
        "the salt at the destination for computer {} ({}) could not be tried against the head of folder {}: {}; "
        "not taking it",
        computerUUID_, hex, notReadThisTime->folder, notReadThisTime->unreadable));
  }
  // The salt is tried against what reads: a head that is damaged, or names
  // a commit that is damaged or gone, tells nothing of any salt, and must
  // not stop the other folders of this computer. Nothing that reads refuses
  // this salt: no head, and nothing else any folder stored (its other
  // commits and trees) is encrypted under a salt and reads.
  if (unreadable != nullptr) {
    logHeadsDecryptingUnderNoSalt(*trials, hex);
    LogWarn(
        "the salt at the destination for computer {} ({}) is taken: no head there that reads refuses it (that of "
        "folder {} could not be read: {})",
        computerUUID_, hex, unreadable->folder, unreadable->unreadable);
  }
  return {};
}

Result<void> VogSalt::confirmBeforeHeadMove(std::span<const std::uint8_t> salt, TargetConnectionDelegate* delegate,
                                            const RepoClock& clock) const {
  VOG_TRYV(checkUUID());
  VOG_TRY(connection, target_.newConnection());
  const std::array<Bytes, 1> known{Bytes(salt.begin(), salt.end())};
  const std::string hex = StringExtra::hexStringWithData(salt);
  auto refuse = [&](const std::string& text) {
    LogError("{}", text);
    return fail(errorDomain(), ErrorCode::General, text);
  };
  auto remote = destinationSaltBelievingAbsenceTwice(*connection, delegate, known);
  if (remote && std::ranges::equal(*remote, salt)) return {};
  if (!remote && remote.error().code() == ErrorCode::NotFound) {
    return refuse(fmt::format(
        "the salt of computer {} ({}, the salt this backup was made under) is no longer at the destination: its "
        "backup set may have been deleted meanwhile, or another set-up of this computer took its own salt away "
        "again; no head was moved, and the next backup puts the salt back",
        computerUUID_, hex));
  }
  if (!remote) {
    return refuse(fmt::format(
        "the salt at the destination for computer {} could not be read before moving a head: {}; no head was moved",
        computerUUID_, remote.error().description()));
  }
  // One answer damaged on the way, or a cache that lags, must not fail the
  // folders with a false reason: another set-up is named only where
  // something shows it wrote (a head decrypts under the salt read, or the
  // answer holds over a wait).
  LogWarn(
      "salt at the destination for computer {} reads as {}, not {}, the one this job encrypts under; reading it "
      "once more",
      computerUUID_, StringExtra::hexStringWithData(*remote), hex);
  std::vector<std::string> reads{StringExtra::hexStringWithData(*remote)};
  auto disagreed = [&](const std::string& how) {
    return refuse(fmt::format(
        "the salt at the destination for computer {} read as {}{}, not as {}, the salt this backup was made under: "
        "the reads of the salt disagree, and nothing shows another set-up at work; no head was moved, and the next "
        "backup checks the salt again",
        computerUUID_, fmt::join(reads, ", then as "), how, hex));
  };
  auto raced = [&](const Bytes& other, std::string_view evidence) {
    return refuse(fmt::format(
        "the salt at the destination for computer {} is now {}, not {}, the salt this backup was made under ({}): "
        "another set-up of this computer wrote its own salt at the same time, and this backup could not be restored "
        "with the salt now there; no head was moved; set this computer up at that destination from one place only",
        computerUUID_, StringExtra::hexStringWithData(other), hex, evidence));
  };
  auto again = destinationSalt(*connection, delegate, known);
  if (again && std::ranges::equal(*again, salt)) return {};
  if (!again) return disagreed(fmt::format(", and reading it again failed ({})", again.error().description()));
  if (*again != *remote) {
    reads.push_back(StringExtra::hexStringWithData(*again));
    return disagreed("");
  }
  const std::array<Bytes, 1> other{*remote};
  if (auto trials = tryEveryHead(*connection, other, delegate); trials && underFirstSalt(*trials).decrypting > 0) {
    return raced(*remote, fmt::format("the head of folder {} decrypts under it",
                                      std::ranges::find_if(*trials, [](const HeadTrial& t) {
                                        return t.unreadable.empty() && t.decrypts[0];
                                      })->folder));
  }
  LogWarn(
      "two reads of the salt at the destination for computer {} agree on {}, and no head decrypts under it; "
      "reading it again in {} s",
      computerUUID_, StringExtra::hexStringWithData(*remote), kSaltRereadWait.count());
  clock.sleepFor(kSaltRereadWait);
  auto later = destinationSalt(*connection, delegate, known);
  if (later && std::ranges::equal(*later, salt)) {
    LogInfo("the salt at the destination for computer {} reads as {} again: the other answers were stale",
            computerUUID_, hex);
    return {};
  }
  if (later && *later == *remote) {
    return raced(*remote, fmt::format("it read so again after {} s", kSaltRereadWait.count()));
  }
  if (!later) return disagreed(fmt::format(", and reading it again failed ({})", later.error().description()));
  reads.push_back(StringExtra::hexStringWithData(*remote));
  reads.push_back(StringExtra::hexStringWithData(*later));
  return disagreed("");
}

Result<std::string> VogSalt::keepCopy(std::span<const std::uint8_t> salt) const {
  const std::string path = keptCopyPath(salt);
  if (auto kept = LocalCacheFile::write(path, salt); !kept) {
    const std::string text =
        fmt::format("the salt {} of computer {} could not be kept at {}: {}", StringExtra::hexStringWithData(salt),
                    computerUUID_, path, kept.error().description());
    LogError("{}", text);
    return fail(Error(errorDomain(), ErrorCode::General, text).withUnderlyingError(kept.error()));
  }
  return path;
}

std::vector<std::pair<Bytes, std::string>> VogSalt::keptSalts() const {
  std::vector<std::pair<Bytes, std::string>> salts;
  auto take = [&](const std::string& path) {
    auto read = LocalCacheFile::read(path, kSaltLength);
    if (read && *read && (*read)->size() == kSaltLength) salts.emplace_back(std::move(**read), path);
  };
  take(localPath());
  const std::filesystem::path folder = std::filesystem::path(localPath()).parent_path();
  std::error_code ec;
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 25 && name.starts_with("salt-") && name.ends_with(".dat")) kept.push_back(entry.path().string());
  }
  std::ranges::sort(kept);
  for (const std::string& path : kept) take(path);
  return salts;
}

Result<std::optional<std::pair<Bytes, std::string>>> VogSalt::keptSaltDecryptingCommit(
    std::span<const std::uint8_t> ciphertext) const {
  VOG_TRY(password, AppKeychain::shared().encryptionPasswordForS3BucketName(
                        Bucket::encryptionPasswordNameForTarget(target_), computerUUID_));
  for (auto& [salt, path] : keptSalts()) {
    if (decryptsCommit(password, salt, ciphertext)) return std::optional(std::pair(std::move(salt), std::move(path)));
  }
  return std::optional<std::pair<Bytes, std::string>>();
}

Result<void> VogSalt::writeLocalCopy(std::span<const std::uint8_t> salt) const {
  const std::string path = localPath();
  // A copy that is replaced may be the only one of the salt that some
  // backup was made under: it stays, under its own name.
  if (auto old = LocalCacheFile::read(path, kSaltLength);
      old && *old && (*old)->size() == kSaltLength && !std::ranges::equal(**old, salt)) {
    VOG_TRY(keptAt, keepCopy(**old));
    LogWarn("replacing the local salt {} of computer {} with {}; the old one is kept at {}",
            StringExtra::hexStringWithData(**old), computerUUID_, StringExtra::hexStringWithData(salt), keptAt);
  }
  return LocalCacheFile::write(path, salt);
}

Result<Bytes> VogSalt::createRandomSalt() {
  Bytes salt(kSaltLength);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return fail(errorDomain(), ErrorCode::General, "failed to make random salt");
  }
  return salt;
}

Result<Bytes> VogSalt::createSaltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRY(salt, createRandomSalt());
  // No local copy is involved: a message must not send the user looking for one.
  ownSaltName_ = kNewSaltName;
  auto saved = saveSalt(salt, delegate);
  ownSaltName_ = kLocalSaltName;
  VOG_TRYV(std::move(saved));
  return salt;
}

Result<void> VogSalt::deleteSalt() {
  VOG_TRYV(checkUUID());
  VOG_TRY(connection, target_.newConnection());
  return connection->deleteSaltDataForComputerUUID(computerUUID_, nullptr);
}

}  // namespace vog
