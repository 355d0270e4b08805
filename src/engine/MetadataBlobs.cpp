#include "engine/MetadataBlobs.h"

#include "engine/SymlinkTarget.h"
#include "engine/XAttrSet.h"
#include "groundwork/io/Gzip.h"
#include "groundwork/shared/FileACL.h"

namespace vog {

Result<MetadataBlobs::XAttrs> MetadataBlobs::putXAttrs(const std::string& path, BlobSink& sink,
                                                       const std::vector<BlobKey>& existingBlobKeys) {
  auto set = XAttrSet::createWithPath(path);
  if (!set) return fail(set.error());
  XAttrs out;
  if (set->count() == 0) return out;
  auto blob = Gzip::gzipDeflate(set->toData());
  if (!blob) return fail(blob.error());
  auto key = sink.putData(*blob, true, existingBlobKeys);
  if (!key) return fail(key.error());
  out.blobKey = *key;
  out.size = set->dataLength();
  out.compressed = true;
  return out;
}

Result<MetadataBlobs::ACL> MetadataBlobs::putACL(const std::string& path, BlobSink& sink,
                                                 const std::vector<BlobKey>& existingBlobKeys) {
  auto text = FileACL::aclText(path);
  if (!text) return fail(text.error());
  return putACLText(*text, sink, existingBlobKeys);
}

Result<MetadataBlobs::ACL> MetadataBlobs::putACLText(const std::optional<std::string>& aclText, BlobSink& sink,
                                                     const std::vector<BlobKey>& existingBlobKeys) {
  ACL out;
  if (!aclText) return out;
  auto blob = Gzip::gzipDeflate(bytesFromString(*aclText));
  if (!blob) return fail(blob.error());
  auto key = sink.putData(*blob, true, existingBlobKeys);
  if (!key) return fail(key.error());
  out.blobKey = *key;
  out.compressed = true;
  return out;
}

Result<MetadataBlobs::Symlink> MetadataBlobs::putSymlinkTarget(const std::string& path, const struct stat& st,
                                                               BlobSink& sink) {
  auto target = SymlinkTarget::read(path, st);
  if (!target) return fail(target.error());
  auto key = sink.putData(*target, false, {});
  if (!key) return fail(key.error());
  return Symlink{*key, target->size()};
}

}  // namespace vog
