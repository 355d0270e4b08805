// The process-wide, one-time initialisation of OpenSSL's libcrypto and the
// text of its per-thread error queue. Both are safe to call from any thread;
// the initialisation runs exactly once however many threads race into it.
#pragma once
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class OpenSSL {
 public:
  static constexpr std::string_view errorDomain() { return "SSLErrorDomain"; }

  // Loads the error strings and registers every cipher and digest, once per
  // process. A failed attempt is repeated on the next call.
  [[nodiscard]] static Result<void> initializeSSL();

  // The reason strings of this thread's pending OpenSSL errors, oldest first,
  // joined by "; ", and empties the queue; "(no error)" when none was pending.
  static std::string errorMessage();
};

}  // namespace vog
