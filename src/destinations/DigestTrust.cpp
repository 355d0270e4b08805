#include "destinations/DigestTrust.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>
#include <set>

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/io/Streams.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileContents.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

namespace {
// Far longer than any endpoint: the note is read whole and compared.
constexpr std::size_t kMaximumNoteLength = 4096;

struct Notes {
  std::mutex lock;
  // Destination UUID and endpoint of every destination seen not to send digests of the bytes.
  std::set<std::string> notDigests;
  // Destinations whose note this process let lapse (see noteDigestIsOfTheBytes).
  std::set<std::string> lapsed;
};
Notes& notes() {
  static Notes* shared = new Notes();  // never destroyed: connections may read at exit
  return *shared;
}

std::string keyOf(const Target& target) {
  return fmt::format("{}\n{}", target.targetUUID(), target.endpoint().absoluteString());
}
}  // namespace

std::string DigestTrust::notePath(const Target& target) {
  return fmt::format("{}/{}/digestsnotofbytes", UserLibrary::vogCachePath(), target.targetUUID());
}

bool DigestTrust::digestsAreOfTheBytes(const Target& target) {
  {
    Notes& n = notes();
    std::lock_guard<std::mutex> guard(n.lock);
    if (n.notDigests.contains(keyOf(target))) return false;
  }
  // A destination UUID that is no UUID names no folder of the cache.
  if (!UUIDShape::isUUID(target.targetUUID())) return true;
  FileContents::Options options;
  options.nonBlocking = true;
  options.regularOnly = true;
  auto note = FileContents::readFile(notePath(target), kMaximumNoteLength, options);
  if (!note || *note != target.endpoint().absoluteString()) return true;
  Notes& n = notes();
  std::lock_guard<std::mutex> guard(n.lock);
  n.notDigests.insert(keyOf(target));
  // A note found on disk (another process made it) lapses as one made here.
  n.lapsed.erase(keyOf(target));
  return false;
}

void DigestTrust::noteDigestsAreNotOfTheBytes(const Target& target, std::string_view evidence) {
  {
    Notes& n = notes();
    std::lock_guard<std::mutex> guard(n.lock);
    n.lapsed.erase(keyOf(target));
    if (!n.notDigests.insert(keyOf(target)).second) return;
  }
  LogWarn(
      "the digests destination {} ({}) sends are not digests of the bytes ({}); its reads are not checked "
      "against them from now on",
      target.targetUUID(), target.endpoint().absoluteString(), evidence);
  if (!UUIDShape::isUUID(target.targetUUID())) return;
  const std::string path = notePath(target);
  const std::string& endpoint = target.endpoint().absoluteString();
  const uid_t uid = CacheOwnership::shared().uid();
  const gid_t gid = CacheOwnership::shared().gid();
  auto kept = FileManagerAdditions::ensureParentPathExistsForPath(path, uid, gid);
  if (kept) {
    kept = Streams::writeData(std::span(reinterpret_cast<const std::uint8_t*>(endpoint.data()), endpoint.size()), path,
                              uid, gid);
  }
  if (!kept) LogWarn("could not keep the note {}: {}", path, kept.error().description());
}

void DigestTrust::noteDigestIsOfTheBytes(const Target& target) {
  {
    Notes& n = notes();
    std::lock_guard<std::mutex> guard(n.lock);
    n.notDigests.erase(keyOf(target));
    // Once this process has seen a digest of the bytes, a note on disk is
    // removed at most once per destination: writes do not each pay a look.
    if (!n.lapsed.insert(keyOf(target)).second) return;
  }
  if (!UUIDShape::isUUID(target.targetUUID())) return;
  const std::string path = notePath(target);
  if (::unlink(path.c_str()) == 0) {
    LogInfo("destination {} ({}) sent a digest of the bytes: its reads are checked against its digests again",
            target.targetUUID(), target.endpoint().absoluteString());
  } else if (errno != ENOENT) {
    LogWarn("could not remove the note {}: {}", path, std::strerror(errno));
  }
}

void DigestTrust::forgetForTesting() {
  Notes& n = notes();
  std::lock_guard<std::mutex> guard(n.lock);
  n.notDigests.clear();
  n.lapsed.clear();
}

}  // namespace vog
