// VogSalt gets and saves the computer's 8-byte salt, which with the user's
// password derives the stretched encryption key of every folder of one
// computer at one destination. It keeps a local copy ("salt.dat" under the
// cache folder) and never replaces the salt at the destination: it writes
// there only when the destination reports it missing, and a destination salt
// that differs from the local copy is an error. Holds no salt itself; one
// thread at a time.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "destinations/Target.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class VogSalt {
 public:
  static constexpr std::string_view errorDomain() { return "VogSaltErrorDomain"; }
  static constexpr std::size_t kSaltLength = 8;

  VogSalt(Target target, std::string computerUUID) : target_(std::move(target)), computerUUID_(std::move(computerUUID)) {}

  // The local copy when it holds 8 bytes (nothing remote happens), else the
  // destination's salt, which then becomes the local copy. A salt missing at
  // the destination is the connection's -2; one that is not 8 bytes is -1.
  [[nodiscard]] Result<Bytes> saltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // Puts the salt at the destination when the destination reports none
  // (-2), and into the local copy. The same salt there already: nothing is
  // written remotely. A different one: -1 naming both, nothing written. Any
  // other failure to read the destination's salt fails without writing.
  [[nodiscard]] Result<void> saveSalt(std::span<const std::uint8_t> salt, TargetConnectionDelegate* delegate);
  // A new random salt, saved as above (so it fails where a salt exists).
  [[nodiscard]] Result<Bytes> createSaltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // Removes the salt at the destination; the local copy stays.
  [[nodiscard]] Result<void> deleteSalt();

  // "<user library>/Cache.noindex/<destination UUID>/<computer UUID>/salt.dat".
  std::string localPath() const;
  // The destination's salt, kept as the local copy when it is 8 bytes.
  [[nodiscard]] Result<Bytes> saltFromTargetWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  [[nodiscard]] static Result<Bytes> createRandomSalt();

 private:
  Result<void> checkUUID() const;

  Target target_;
  std::string computerUUID_;
};

}  // namespace vog
