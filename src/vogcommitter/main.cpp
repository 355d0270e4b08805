// The helper program: one command per run ("commit", "enforce", "cleanup",
// "setpermissions PATH", "clearpermissions PATH"), started by the agent
// with its pipes on standard input and output.
#include <malloc.h>

#include <optional>
#include <string>
#include <vector>

#include "groundwork/settings/BuildSettings.h"
#include "groundwork/shared/CrashHandler.h"
#include "vogcommitter/ExecutablePermissions.h"
#include "vogcommitter/VogCommitter.h"

int main(int argc, char** argv) {
  // The right to read every file belongs to the one user the executable was
  // set up for: anyone else who can run it runs without.
  vog::ExecutablePermissions::keepReadAccessOnlyForIntendedUser();
  // A crash leaves a report that the agent offers to send after the job.
  vog::CrashHandler::install("vogcommitter", vog::BuildSettings::version());
  // A backup's chunk workers allocate and free chunk-sized buffers (up to a
  // few MB each); with an allocator arena per thread every worker would keep
  // its own high-water mark, and peak memory would grow with the core count.
  ::mallopt(M_ARENA_MAX, 2);
  vog::VogCommitter committer;
  const std::string command = argc > 1 ? argv[1] : "";
  std::optional<std::string> path;
  if (argc > 2) path = argv[2];
  std::vector<std::string> args;
  for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
  committer.execute(command, path, args);
  return 0;
}
