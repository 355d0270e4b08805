// Error domains of the storage provider clients. The transient-error test
// compares against these strings, so they are fixed here even before the
// clients themselves exist.
#pragma once
#include <string_view>

namespace vog {

inline constexpr std::string_view kS3ServiceErrorDomain = "S3ServiceErrorDomain";
inline constexpr std::string_view kGoogleDriveErrorDomain = "GoogleDriveErrorDomain";
inline constexpr std::string_view kDropboxErrorDomain = "DropboxErrorDomain";
inline constexpr std::string_view kOneDriveErrorDomain = "OneDriveErrorDomain";
inline constexpr std::string_view kGoogleCloudStorageErrorDomain = "GoogleCloudStorageErrorDomain";
inline constexpr std::string_view kAmazonDriveErrorDomain = "AmazonDriveErrorDomain";

}  // namespace vog
