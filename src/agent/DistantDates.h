// The two sentinel dates of the agent's records: the distant past ("never",
// "due now", "no pause") and the distant future ("not scheduled").
#pragma once
#include "groundwork/shared/Date.h"

namespace vog {

inline constexpr Date kDistantPast = Date::fromMillis(-62135596800000LL);   // 0001-01-01 00:00:00 UTC
inline constexpr Date kDistantFuture = Date::fromMillis(64092211200000LL);  // 4001-01-01 00:00:00 UTC

}  // namespace vog
