// OpenWriters tells whether a file that the backup has open for reading may
// still be written without its times showing it: a program that holds it
// open for writing, or that has a writable shared mapping of it, can change
// its bytes later (a write through a mapping to a page that is still dirty
// sets no time), so data read while such a writer exists is never trusted.
// The kernel says so through a read lease, which it refuses with EAGAIN
// exactly while the file is open for writing anywhere (a mapping keeps its
// file open). The lease is taken on the read-only descriptor and given back
// at once, so no lease stays behind; readers never conflict with a read
// lease. A program that opens the file for writing in the few microseconds
// between the two calls waits for the second one (a non-blocking open is
// refused once with EWOULDBLOCK), and this process is sent the lease-break
// signal: SIGIO is set to be ignored the first time, unless the process
// already handles it. Where a lease cannot see every writer (overlayfs,
// FUSE: WriterVisibility), a granted lease cannot tell; a refused one still
// means a writer. Stateless apart from that; callable from any thread.
#pragma once

#include "engine/WriterVisibility.h"

namespace vog {

class OpenWriters {
 public:
  enum class Answer {
    // No description of the file is open for writing, on a file system
    // whose leases see every writer.
    kNone,
    // Open for writing somewhere (this process included), or mapped
    // writable and shared.
    kPresent,
    // Leases are not available: a file that the job's user does not own
    // without CAP_LEASE (EACCES), a file system without leases or leases
    // switched off (EINVAL), and the like; or the lease was granted on a
    // file system where that does not mean no writer (overlayfs, FUSE).
    kUnknown,
  };

  // fd must be open read-only (a read lease is refused on a writable
  // descriptor, as its own writer); fileSystem is the verdict for the file
  // system it lies on.
  static Answer onDescriptor(int fd, const WriterVisibility::Verdict& fileSystem);
  // The same, asking the file system for its verdict.
  static Answer onDescriptor(int fd);

  // Tests and benchmarks: the test-only environment variable
  // VOG_TEST_SKIP_WRITER_CHECK (any non-empty value) makes every answer
  // kUnknown, as on a file system without leases.
  static bool skippedForTests();
};

}  // namespace vog
