// The fixed table of the Amazon Web Services regions the system knows: S3 host,
// names for the user, prices for cost estimates and Glacier support of each. A
// destination whose host is one of these S3 hosts is Amazon S3 and is signed
// with signature version 4 for that region. Values are immutable and may be
// shared between threads freely.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vog {

// The public domain under which Amazon publishes its service hosts; one
// build-time setting for every host of the table.
#ifndef VOG_AWS_DOMAIN
#define VOG_AWS_DOMAIN "amazonaws.com"
#endif
inline constexpr std::string_view kAWSDomain = VOG_AWS_DOMAIN;

class AWSRegion {
 public:
  AWSRegion(std::string regionName, std::optional<std::vector<std::string>> s3LocationConstraints,
            std::string s3Hostname, std::string displayName, std::string shortDisplayName,
            double s3StorageDollarsPerGBMonthStandard, double s3StorageDollarsPerGBMonthRRS,
            double s3UploadDollarsPerGB, double s3DataTransferOutDollarsPerGB,
            double glacierStorageDollarsPerGBMonth, double glacierUploadDollarsPerGB,
            double glacierDataTransferOutDollarsPerGB, bool supportsGlacier);

  static std::vector<AWSRegion> allRegions();
  static std::vector<AWSRegion> s3Regions();
  static std::vector<AWSRegion> glacierRegions();

  // The row whose S3 host equals the endpoint's host exactly; only "http" and
  // "https" endpoints match. Port and path play no part.
  static std::optional<AWSRegion> regionWithS3Endpoint(std::string_view endpointURL);
  static std::optional<AWSRegion> regionWithName(std::string_view name);
  // A bucket location constraint (case-insensitive); empty means us-east-1.
  static std::optional<AWSRegion> regionWithLocation(std::string_view location);

  static AWSRegion usEast1();
  static AWSRegion usWest1();
  static AWSRegion usWest2();
  static AWSRegion euWest1();
  static AWSRegion euCentral1();
  static AWSRegion apSoutheast1();
  static AWSRegion apSoutheast2();
  static AWSRegion apNortheast1();
  static AWSRegion apNortheast2();
  static AWSRegion saEast1();

  const std::string& regionName() const { return regionName_; }
  const std::optional<std::vector<std::string>>& s3LocationConstraints() const { return s3LocationConstraints_; }
  const std::string& s3Hostname() const { return s3Hostname_; }
  const std::string& displayName() const { return displayName_; }
  const std::string& shortDisplayName() const { return shortDisplayName_; }
  double s3StorageDollarsPerGBMonthStandard() const { return s3StorageDollarsPerGBMonthStandard_; }
  double s3StorageDollarsPerGBMonthRRS() const { return s3StorageDollarsPerGBMonthRRS_; }
  double s3UploadDollarsPerGB() const { return s3UploadDollarsPerGB_; }
  double s3DataTransferOutDollarsPerGB() const { return s3DataTransferOutDollarsPerGB_; }
  double glacierStorageDollarsPerGBMonth() const { return glacierStorageDollarsPerGBMonth_; }
  double glacierUploadDollarsPerGB() const { return glacierUploadDollarsPerGB_; }
  double glacierDataTransferOutDollarsPerGB() const { return glacierDataTransferOutDollarsPerGB_; }
  bool supportsGlacier() const { return supportsGlacier_; }

  // The last location constraint, or none (us-east-1 has none).
  std::optional<std::string> defaultS3LocationConstraint() const;
  // "http[s]://" + s3Hostname.
  std::string s3EndpointWithSSL(bool useSSL) const;
  // None when the region has no Glacier. AWS_HOST, when set, replaces the host
  // of these three service endpoints (never of S3 hosts).
  std::optional<std::string> glacierEndpointWithSSL(bool useSSL) const;
  std::string snsEndpointWithSSL(bool useSSL) const;
  std::string sqsEndpointWithSSL(bool useSSL) const;
  // "http[s]://" + service + "." + regionName + "." + the AWS domain.
  std::string endpointWithService(std::string_view service, bool useSSL) const;

  std::string description() const;  // "<AWSRegion {}>"
  std::size_t hash() const;
  // Equality goes by the region name alone.
  bool operator==(const AWSRegion& other) const { return regionName_ == other.regionName_; }

 private:
  std::string regionName_;
  std::optional<std::vector<std::string>> s3LocationConstraints_;
  std::string s3Hostname_;
  std::string displayName_;
  std::string shortDisplayName_;
  double s3StorageDollarsPerGBMonthStandard_;
  double s3StorageDollarsPerGBMonthRRS_;
  double s3UploadDollarsPerGB_;
  double s3DataTransferOutDollarsPerGB_;
  double glacierStorageDollarsPerGBMonth_;
  double glacierUploadDollarsPerGB_;
  double glacierDataTransferOutDollarsPerGB_;
  bool supportsGlacier_;
};

}  // namespace vog
