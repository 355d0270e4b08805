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
// the mount id of statx, with the escapes of mountinfo and then overlayfs's
// own (a backslash before any character, "\," for a comma) undone. That
// path is what the mounting program wrote, and the kernel followed it then:
// it is believed only where it leads into a mount older than the overlay
// (listed before it in mountinfo), since a mount made on it later hides the
// layer the overlay holds, and where the folder it leads to now shows itself
// to be the layer: the overlay's root, opened at its mount point, answers
// with that folder's owner, mode and times to the nanosecond (and birth,
// where told), as an overlay's folder answers with its upper layer's. A link
// on the path pointed elsewhere since, or a folder renamed and another made
// in its place, leads to another folder. Where the upper layer cannot be
// identified, the times are not gone by either. Verdicts are kept per device
// number for the object's life (one walk): a file costs a hash look-up, the
// first one of a device a statfs (and on an overlay six to twelve statx, two
// bounded reads of mountinfo and a statfs of the upper layer). An anonymous
// device number freed and given to another mount during the walk keeps its
// first verdict. One thread at a time; the static functions are stateless.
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
  // What a verdict on the times rests on, for the user's words.
  enum class Cause : std::uint8_t {
    // The times show every write (or nothing writes: a read-only overlay).
    kTimesShowWrites,
    kTmpfs,
    kRamfs,
    kHugetlbfs,
    // An overlay whose upper layer is one of the three.
    kOverlayOnTmpfs,
    kOverlayOnRamfs,
    kOverlayOnHugetlbfs,
    // An overlay whose upper layer's path is not known or leads nowhere.
    kOverlayUpperNotFound,
    // An overlay whose upper layer's path leads into a mount that is not
    // older than the overlay: a mount made on it since hides the layer.
    kOverlayUpperPathNewer,
    // An overlay whose upper layer's path leads to a folder that is not the
    // layer (a link on the path pointed elsewhere since the mount, a folder
    // on it renamed and another made in its place).
    kOverlayUpperNotTheLayer,
    // The file system could not be asked (the file went).
    kNotAsked,
  };

  struct Verdict {
    // A write through a shared mapping need not move the file's times: its
    // data is never taken over on them, the file is read every time.
    bool timesMissMappedWrites = false;
    // A granted read lease does not mean that no program can write the file.
    bool leaseMissesWriters = false;
    Cause cause = Cause::kTimesShowWrites;
    bool operator==(const Verdict&) const = default;
  };

  // mountinfo is read up to this size; a longer one tells nothing.
  static constexpr std::size_t kMaxMountInfoBytes = std::size_t{16} << 20;

  // The verdict for the file system of fd (any descriptor, O_PATH too),
  // asked anew.
  static Verdict ofDescriptor(int fd);
  // The upper layer of mount mountID in the text of a mountinfo file:
  // nullopt when the mount is not listed or is no overlay, "" for an
  // overlay without one (read-only). The escapes of mountinfo (\ooo) and
  // then those of overlayfs (a backslash before any character) are undone.
  static std::optional<std::string> overlayUpperDir(std::string_view mountInfo, std::uint64_t mountID);
  // Where mount mountID is: the folder of its file system it shows (its
  // root, "/" for the whole) and its mount point, as a mountinfo text says
  // (escapes undone); nullopt when it is not listed.
  struct MountPlace {
    std::string root;
    std::string mountPoint;
    bool operator==(const MountPlace&) const = default;
  };
  static std::optional<MountPlace> mountPlace(std::string_view mountInfo, std::uint64_t mountID);
  // Whether mount mountID is listed before mount laterID in the text of a
  // mountinfo file: the kernel lists a namespace's mounts in the order they
  // were made (by their unique ids since Linux 6.8, as they were attached
  // before). False when either is not listed, or they are the same.
  static bool listedBefore(std::string_view mountInfo, std::uint64_t mountID, std::uint64_t laterID);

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
