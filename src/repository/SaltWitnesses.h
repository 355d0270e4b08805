// SaltWitnesses tells which of some salts a folder's stored commits and
// trees are encrypted under, for a folder whose head's commit cannot be
// read (or that has no head): a head that names a commit which never
// existed tells nothing of any salt, and must not let a salt that decrypts
// nothing of the folder pass for the right one. It reads the commits the
// folder's reflog names (newest entries first), then other objects of the
// folder's trees pack set, each checked against its name; an object counts
// where it decrypts under one of the keys to a commit or to gzip data (a
// tree), or where it decrypts under none of them and not under the legacy
// key either (objects of earlier versions, under the legacy key, tell
// nothing of a salt). Bounded: kReflogEntriesRead entries and
// kObjectsTried objects at most, and it stops once every key is shown to
// decrypt something. Static; uses the caller's storage layer and pack set.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/shared/Error.h"
#include "repository/Doze.h"
#include "repository/PackSet.h"

namespace vog {

class SaltWitnesses {
 public:
  static constexpr std::size_t kReflogEntriesRead = 10;
  static constexpr std::size_t kObjectsTried = 16;

  struct Verdict {
    // By key: some object read decrypts under it.
    std::vector<bool> decrypts;
    // Objects read whole that are under a salted key (not the legacy one).
    std::size_t read = 0;
    // Objects tried: read whole, under the legacy key, or not readable
    // (not stored, damaged).
    std::size_t tried = 0;
  };

  // The keys objects are tried under: the stretched keys, one per salt,
  // and the legacy key.
  struct Keys {
    std::span<const CryptoKey> stretched;
    const CryptoKey* legacy = nullptr;
  };
  // The folder's objects tried under the keys of `salts` salts, which
  // `keys` makes when the first object has been read (a folder that stored
  // nothing needs no password). An object that cannot be read (not
  // stored, damaged) and an entry that is gone or does not parse are
  // passed over; an outage fails, and so does `keys`.
  [[nodiscard]] static Result<Verdict> tryFolder(Doze& doze, PackSet& trees, std::string_view folder, std::size_t salts,
                                                 const std::function<Result<Keys>()>& keys);

  // Whether `ciphertext` decrypts under `key` to a commit or to gzip data.
  static bool readsUnder(const CryptoKey& key, std::span<const std::uint8_t> ciphertext);
};

}  // namespace vog
