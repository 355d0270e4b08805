// Small records read whole from a destination (a head, the salt, a folder
// configuration, the list of a computer's folders) whose bytes fail their
// check were far more likely damaged on the way than stored damaged: such a
// read is made again, after asking the TargetConnectionDelegate (so that a
// stop request gets in) and with a growing pause, a bounded number of
// times, through the one RetryEngine.
// A failure of the read itself is handed back at once: the request layer
// under it has already retried what a retry can cure. Runs on the calling
// thread.
#pragma once
#include <string_view>
#include <type_traits>
#include <utility>

#include "groundwork/http/RetryEngine.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class DamagedReadRetry {
 public:
  // Reads of one record, the first included.
  static constexpr int kMaximumReads = 4;
  static constexpr double kInitialPause = 0.5;
  static constexpr double kPauseGrowth = 1.5;
  static constexpr double kMaximumPause = 5.0;

  // `read` fetches the bytes (or another answer, such as a folder's list of
  // names), `decode` turns them into the record or fails when they are
  // damaged. The result is the first record that decodes, the read's
  // failure, or the last decoding failure. With no delegate a damaged
  // record is not read again.
  template <class Read, class Decode, class Answer = typename std::invoke_result_t<Read&>::value_type,
            class Record = std::invoke_result_t<Decode&, Answer&>>
  [[nodiscard]] static Record run(std::string_view what, Read&& read, Decode&& decode,
                                  TargetConnectionDelegate* delegate) {
    bool readFailed = false;
    return RetryEngine::run(
        policy(readFailed), what,
        [&](RetryAttemptInfo&) -> Record {
          readFailed = false;
          auto bytes = read();
          if (!bytes) {
            readFailed = true;
            return fail(std::move(bytes).error());
          }
          auto decoded = decode(*bytes);
          if (!decoded) noteDamaged(what, decoded.error());
          return decoded;
        },
        {}, delegate);
  }

 private:
  static RetryPolicy policy(const bool& readFailed);
  static void noteDamaged(std::string_view what, const Error& error);
};

}  // namespace vog
