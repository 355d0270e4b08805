// The running helper: a child process of this test program named
// "vogcommitter". The executor keeps its process handle to itself, so tests
// find it the way an operator would, in /proc.
#pragma once
#include <sys/types.h>

namespace vog::test {

// The helper's pid, or -1 when no live helper of ours runs.
pid_t helperPid();

}  // namespace vog::test
