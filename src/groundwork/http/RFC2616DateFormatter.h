// Writes the HTTP date header form ("Sun, 06 Nov 1994 08:49:37 GMT") in
// English and in GMT whatever the user's locale and time zone. The shared
// instance is made once on first use; it holds no mutable state, so it may be
// used from any thread.
#pragma once
#include <string>

#include "groundwork/shared/Date.h"

namespace vog {

class RFC2616DateFormatter {
 public:
  static RFC2616DateFormatter& sharedRFC2616DateFormatter();
  std::string rfc2616StringFromDate(Date date) const;

 private:
  RFC2616DateFormatter() = default;
};

}  // namespace vog
