// WriterVisibility tells, per file system, which signs of another program's
// writes the walk can go by. Times: where a read fault maps a shared page
// writable at once (tmpfs, ramfs, hugetlbfs: no page_mkwrite, no dirty
// accounting), a program that reads a page before it writes it, or maps with
// MAP_POPULATE, changes the file without any of its times moving, so no
// file's data there is taken over on its times: it is read every time (its
// pages are in memory anyway). An overlay answers as its upper layer does.
// Leases (OpenWriters): an overlay's lease looks at the overlay's inode while
// a mapping holds the upper layer's file, and a FUSE mount does not see a
// writer of the files behind it, so there a granted lease cannot tell.
//
// The file system type comes from statfs; an overlay's upper layer from the
// super options ("upperdir=") of its mount in /proc/self/mountinfo, found by
// the mount id of statx. Where the upper layer cannot be found, the times
// are not gone by either. Verdicts are kept per device number for the
// object's life (one walk): a file costs a hash look-up, the first one of a
// device a statfs (and on an overlay a statx, a bounded read of mountinfo and
// a statfs of the upper layer). An anonymous device number freed and given to
// another mount during the walk keeps its first verdict. One thread at a
// time; the static functions are stateless.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vog {

class WriterVisibility {
 public:
  struct Verdict {
    // A write through a shared mapping need not move the file's times: its
    // data is never taken over on them, the file is read every time.
    bool timesMissMappedWrites = false;
    // A granted read lease does not mean that no program can write the file.
    bool leaseMissesWriters = false;
    bool operator==(const Verdict&) const = default;
  };

  // mountinfo is read up to this size; a longer one tells nothing.
  static constexpr std::size_t kMaxMountInfoBytes = std::size_t{16} << 20;

  // The verdict for the file system of fd (any descriptor, O_PATH too),
  // asked anew.
  static Verdict ofDescriptor(int fd);
  // The upper layer of mount mountID in the text of a mountinfo file:
  // nullopt when the mount is not listed or is no overlay, "" for an
  // overlay without one (read-only). Escapes (\ooo) are undone.
  static std::optional<std::string> overlayUpperDir(std::string_view mountInfo, std::uint64_t mountID);

  // The verdict for the file that lstat saw as st, named name in the folder
  // dirFD (AT_FDCWD: name is a path), kept for st.st_dev. A file that can no
  // longer be opened as that device gets the verdict "cannot tell", kept for
  // nothing.
  const Verdict& at(int dirFD, const char* name, const struct stat& st);
  // The same for an open descriptor of that file.
  const Verdict& ofOpenFile(int fd, const struct stat& st);

 private:
  std::unordered_map<dev_t, Verdict> byDevice_;
};

}  // namespace vog
