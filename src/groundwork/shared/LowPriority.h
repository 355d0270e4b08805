// Both programs give themselves the lowest scheduling priority, so that
// backups never slow the user down. Tests time the programs' bounds on
// machines that other work keeps busy, where a program at the lowest priority
// gets almost no CPU: the test-only variable VOG_TEST_KEEP_PRIORITY (any
// non-empty value) keeps the priority a program was started with.
#pragma once

namespace vog {

class LowPriority {
 public:
  static bool keptForTests();
};

}  // namespace vog
