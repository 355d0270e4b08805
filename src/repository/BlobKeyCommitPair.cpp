/*
 * Joins the key's and the commit's own descriptions into one text.
 */
#include "repository/BlobKeyCommitPair.h"

namespace vog {

std::string BlobKeyCommitPair::description() const {
  return "<BlobKeyCommitPair: blobKey=" + blobKey_.description() + " commit=" + commit_.description() + ">";
}

}  // namespace vog
