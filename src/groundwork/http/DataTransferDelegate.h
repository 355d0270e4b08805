// What a transfer tells the party that started it: bytes moved in each
// direction, and failure. The delegate may stop the transfer and answers the
// throttle to apply to the chunk just reported. Calls arrive on the thread that
// runs the transfer, while it waits; the transport never owns the delegate.
#pragma once
#include <cstdint>
#include <optional>

#include "groundwork/http/HTTPThrottle.h"
#include "groundwork/shared/Error.h"

namespace vog {

class DataTransferDelegate {
 public:
  virtual ~DataTransferDelegate() = default;

  // Return true to go on. Return false and set `error` to stop the transfer at
  // once; the request then fails with that error. Set `throttle` to have it
  // applied to this very chunk; leave it empty for none.
  virtual bool dataTransferDidUploadBytes(std::uint64_t count, std::optional<HTTPThrottle>& throttle,
                                          std::optional<Error>& error) = 0;
  virtual bool dataTransferDidDownloadBytes(std::uint64_t count, std::optional<HTTPThrottle>& throttle,
                                            std::optional<Error>& error) = 0;
  // Once for every exchange that fails, times out or is stopped, so that the
  // progress counted for it can be taken back.
  virtual void dataTransferDidFail() = 0;
};

}  // namespace vog
