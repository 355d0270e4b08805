// MetadataBlobs turns an item's captured metadata into the three metadata
// blobs and stores them through a BlobSink: the gzip-compressed
// "XAttrSetV002" blob, the gzip-compressed ACL text and the uncompressed
// symbolic-link target. It returns what the node or tree records beside each
// blob. Stateless; called on the job thread.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/BlobSink.h"
#include "repository/BlobKey.h"

namespace vog {

class MetadataBlobs {
 public:
  struct XAttrs {
    std::optional<BlobKey> blobKey;  // none without attributes
    std::uint64_t size = 0;          // sum of the values' lengths, not the blob's
    bool compressed = false;         // true with a blob
  };
  struct ACL {
    std::optional<BlobKey> blobKey;  // none without an ACL
    bool compressed = false;
  };
  struct Symlink {
    BlobKey blobKey;                 // the link's only data key, not compressed
    std::uint64_t uncompressedDataSize;
  };

  // Loads the item's XAttrSet; with attributes stores gzip of its blob form.
  [[nodiscard]] static Result<XAttrs> putXAttrs(const std::string& path, BlobSink& sink,
                                                const std::vector<BlobKey>& existingBlobKeys);
  // Asks FileACL for the item's ACL text (none for a symbolic link) and
  // stores it as putACLText does; a failure to read the ACL fails the item.
  [[nodiscard]] static Result<ACL> putACL(const std::string& path, BlobSink& sink,
                                          const std::vector<BlobKey>& existingBlobKeys);
  // Stores gzip of the ACL text's bytes; no text gives no blob. (Symbolic
  // links carry no ACL on Linux: their callers pass no text.)
  [[nodiscard]] static Result<ACL> putACLText(const std::optional<std::string>& aclText, BlobSink& sink,
                                              const std::vector<BlobKey>& existingBlobKeys);
  // Reads the link's target whole and stores its bytes uncompressed.
  [[nodiscard]] static Result<Symlink> putSymlinkTarget(const std::string& path, const struct stat& st,
                                                        BlobSink& sink);
};

}  // namespace vog
