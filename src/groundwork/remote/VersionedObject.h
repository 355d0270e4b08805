// What a destination says of the version of one object, for writes that
// replace it only where it is still the version read (the head): the bytes
// read with their version, and what a conditional write's answer showed.
// A version is the destination's own token (an S3 ETag without quotes); an
// empty one means the destination named none.
#pragma once
#include <string>

#include "groundwork/shared/Bytes.h"

namespace vog {

struct VersionedBytes {
  Bytes data;
  std::string version;
};

struct VersionedWrite {
  // The version the write made; empty where the answer named none.
  std::string version;
  // The answer's own digest is that of the bytes sent (or the service said
  // it checked the digest sent): the bytes are stored whole, whatever a
  // read made right after shows.
  bool shownWhole = false;
};

}  // namespace vog
