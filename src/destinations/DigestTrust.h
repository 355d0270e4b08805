// Whether the digests a destination's service sends with a file's bytes (an
// S3 ETag, a drive's MD5) are digests of those bytes. Most are; a server
// that encrypts or compresses objects at rest, or a gateway in front of
// one, may send a value of the same form that is not. Once that is proven
// (by the callers, on evidence that damage on the way cannot give: bytes
// known to be right arriving twice under the same other digest; one odd
// answer proves nothing) a mismatch on that destination is no sign of
// damage, and its readers judge the bytes by other means: a digest that is
// no digest would refuse every right answer. The note lapses at the first
// checked answer whose digest is that of its bytes. It is kept in this
// process and in the destination's cache folder, where it holds only while
// the destination's endpoint is the one it names (a destination moved to
// another server is checked again). Safe on any thread.
#pragma once
#include <string>
#include <string_view>

#include "destinations/Target.h"

namespace vog {

class DigestTrust {
 public:
  // False once this process, or an earlier one on this computer, saw the
  // destination send a digest that is not of the bytes.
  static bool digestsAreOfTheBytes(const Target& target);
  // Remembers that they are not; `evidence` is logged the first time this
  // process learns it. A note that cannot be kept on disk is only logged.
  static void noteDigestsAreNotOfTheBytes(const Target& target, std::string_view evidence);
  // A checked answer whose digest is that of its bytes: the note lapses, in
  // this process and on disk, and the destination's reads are checked again.
  static void noteDigestIsOfTheBytes(const Target& target);
  // "<cache>/<destination UUID>/digestsnotofbytes".
  static std::string notePath(const Target& target);
  // Forgets what this process learnt (the notes on disk stay).
  static void forgetForTesting();
};

}  // namespace vog
