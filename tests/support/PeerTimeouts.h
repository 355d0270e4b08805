// Time-outs for tests that wait on a peer (an HTTP fake, a keyring, a mail
// server) but do not test a time-out themselves. A test run must hold on a
// machine that runs three busy processes per core beside it: there a
// sanitized test program and a Python peer each get a fraction of a core,
// and a request that takes a tenth of a second alone can be idle for
// several. A peer that hangs still fails its test long before the ctest
// entry's own time-out. A test of a time-out sets its own, short one, and
// bounds its duration itself.
#pragma once
#include <chrono>

namespace vog::test {

inline constexpr std::chrono::seconds kPeerTimeout{60};
// The same, as HTTPTimeoutSetting takes it.
inline constexpr double kPeerHTTPTimeoutSeconds = 60;

}  // namespace vog::test
