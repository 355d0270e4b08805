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
// already handles it. Stateless apart from that; callable from any thread.
#pragma once

namespace vog {

class OpenWriters {
 public:
  enum class Answer {
    // No description of the file is open for writing.
    kNone,
    // Open for writing somewhere (this process included), or mapped
    // writable and shared.
    kPresent,
    // Leases are not available: a file that the job's user does not own
    // without CAP_LEASE (EACCES), a file system without leases or leases
    // switched off (EINVAL), and the like.
    kUnknown,
  };

  // fd must be open read-only (a read lease is refused on a writable
  // descriptor, as its own writer).
  static Answer onDescriptor(int fd);

  // Tests and benchmarks: the test-only environment variable
  // VOG_TEST_SKIP_WRITER_CHECK (any non-empty value) makes every answer
  // kUnknown, as on a file system without leases.
  static bool skippedForTests();
};

}  // namespace vog
