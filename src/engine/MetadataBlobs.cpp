/*
 * Reads a file's extended attributes, access control list or link target and stores each through a
 * BlobSink, returning the key with what a reader needs to know about the blob. Attributes and list
 * text are gzipped first and marked compressed; link targets go in as they are. Where there is
 * nothing to store, the default result comes back and the sink is not called.
 */
#include "engine/MetadataBlobs.h"

#include "engine/SymlinkTarget.h"
#include "engine/XAttrSet.h"
#include "groundwork/io/Gzip.h"
#include "groundwork/shared/FileACL.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<MetadataBlobs::XAttrs> MetadataBlobs::putXAttrs(const std::string& path, BlobSink& sink,
                                                       const std::vector<BlobKey>& existingBlobKeys) {
  VOG_TRY(set, XAttrSet::createWithPath(path));
  XAttrs out;
  if (set.count() == 0) return out;
  VOG_TRY(blob, Gzip::gzipDeflate(set.toData()));
  VOG_TRY(key, sink.putData(blob, true, existingBlobKeys));
  out.blobKey = key;
  // Taken from the attribute set, not from the gzipped blob.
  out.size = set.dataLength();
  out.compressed = true;
  return out;
}

Result<MetadataBlobs::ACL> MetadataBlobs::putACL(const std::string& path, BlobSink& sink,
                                                 const std::vector<BlobKey>& existingBlobKeys) {
  VOG_TRY(text, FileACL::aclText(path));
  // Reading is kept apart from storing, so a caller that already has the text can use putACLText
  // directly.
  return putACLText(text, sink, existingBlobKeys);
}

Result<MetadataBlobs::ACL> MetadataBlobs::putACLText(const std::optional<std::string>& aclText, BlobSink& sink,
                                                     const std::vector<BlobKey>& existingBlobKeys) {
  ACL out;
  // Only an absent text is skipped; a present but empty one is still stored.
  if (!aclText) return out;
  VOG_TRY(blob, Gzip::gzipDeflate(bytesFromString(*aclText)));
  VOG_TRY(key, sink.putData(blob, true, existingBlobKeys));
  out.blobKey = key;
  out.compressed = true;
  return out;
}

Result<MetadataBlobs::Symlink> MetadataBlobs::putSymlinkTarget(const std::string& path, const struct stat& st,
                                                               BlobSink& sink) {
  VOG_TRY(target, SymlinkTarget::read(path, st));
  VOG_TRY(key, sink.putData(target, false, {}));
  // The size is that of the target itself: a link to "../lib" gives 6.
  return Symlink{key, target.size()};
}

}  // namespace vog
