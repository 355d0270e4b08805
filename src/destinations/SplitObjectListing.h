// The object listing by SHA-1 of destinations that keep objects as files in
// folders (OneDrive, Dropbox, Amazon Drive, SFTP): every record under
// "<pathPrefix>/<computer UUID>/objects/" keyed by the SHA-1 its path names,
// whether the object lies flat ("<40 hex>") or split into folders
// ("<2>/<38>", "<2>/<2>/<36>"); other names are skipped with a warning and a
// later record with the same key replaces an earlier one. The listing
// streams into the map, which is all that is held, or to the caller's
// function record by record. Stateless.
#pragma once
#include <string_view>

#include "destinations/BaseTargetConnection.h"
#include "destinations/TargetConnection.h"

namespace vog {

class SplitObjectListing {
 public:
  // `pathPrefix`: the destination's folder, "" for the root.
  [[nodiscard]] static Result<ObjectsBySHA1> objectsBySHA1(BaseTargetConnection& base, std::string_view pathPrefix,
                                                           std::string_view computerUUID,
                                                           TargetConnectionDelegate* delegate);
  // Each record with its SHA-1 to `fn` as the listing goes.
  [[nodiscard]] static Result<void> forEachObjectBySHA1(BaseTargetConnection& base, std::string_view pathPrefix,
                                                        std::string_view computerUUID,
                                                        const TargetConnection::SHA1ObjectFn& fn,
                                                        TargetConnectionDelegate* delegate);
};

}  // namespace vog
