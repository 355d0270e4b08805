// Turns the XML error document S3 sends with a failure status into an error of
// "S3ServiceErrorDomain" (-51002) carrying the status under "HTTPStatusCode" and
// each element of the document under "Amazon" + its name. Parses at creation;
// the parser never loads a DTD or an external entity. Used on one thread.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class S3ErrorResult {
 public:
  // action names the request in the description ("GET https://...").
  S3ErrorResult(std::string_view action, std::span<const std::uint8_t> body, std::int32_t httpErrorCode);

  const Error& error() const { return amazonError_; }

 private:
  Error amazonError_;
};

}  // namespace vog
