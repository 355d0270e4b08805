/*
 * Builds the region rows on demand and answers lookups by S3 endpoint, region name or bucket
 * location by walking them in the order of the full list. Each lookup works on fresh copies, so a
 * match can be moved out without harming a shared table. The rows also produce service endpoints:
 * S3 uses the stored host, while Glacier, SNS and SQS derive theirs from the region name unless
 * the AWS_HOST environment variable replaces it.
 */
#include "groundwork/aws/AWSRegion.h"

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

// The prefix must bring its own trailing dot: "s3." becomes "s3.amazonaws.com" with the default
// domain.
std::string domainHost(std::string_view prefix) { return fmt::format("{}{}", prefix, kAWSDomain); }

// Scheme and host of an absolute URL, exactly as written (no case folding):
// "scheme://[user@]host[:port][/path][?query]".
bool splitSchemeAndHost(std::string_view url, std::string_view& scheme, std::string_view& host) {
  std::size_t sep = url.find("://");
  // A separator at position 0 means an empty scheme, which is refused like a missing one.
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off before looking for "@" or ":", so that these characters in a path or
  // query cannot shift the host.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // An IPv6 literal contains colons itself, so it is cut at the bracket and not at the first
  // colon: "[::1]:8080" gives "[::1]".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
  } else {
    // Without a port, find returns npos and substr keeps the whole authority.
    host = authority.substr(0, authority.find(':'));
  }
  return !host.empty();
}

std::optional<std::string> awsHostOverride() {
  const char* value = std::getenv("AWS_HOST");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Seven prices of type double follow each other, so swapped arguments still compile; keep the
// order when editing a row: S3 standard storage, S3 reduced redundancy storage, S3 upload, S3
// transfer out, then Glacier storage, upload and transfer out.
AWSRegion::AWSRegion(std::string regionName, std::optional<std::vector<std::string>> s3LocationConstraints,
                     std::string s3Hostname, std::string displayName, std::string shortDisplayName,
                     double s3StorageDollarsPerGBMonthStandard, double s3StorageDollarsPerGBMonthRRS,
                     double s3UploadDollarsPerGB, double s3DataTransferOutDollarsPerGB,
                     double glacierStorageDollarsPerGBMonth, double glacierUploadDollarsPerGB,
                     double glacierDataTransferOutDollarsPerGB, bool supportsGlacier)
    : regionName_(std::move(regionName)),
      s3LocationConstraints_(std::move(s3LocationConstraints)),
      s3Hostname_(std::move(s3Hostname)),
      displayName_(std::move(displayName)),
      shortDisplayName_(std::move(shortDisplayName)),
      s3StorageDollarsPerGBMonthStandard_(s3StorageDollarsPerGBMonthStandard),
      s3StorageDollarsPerGBMonthRRS_(s3StorageDollarsPerGBMonthRRS),
      s3UploadDollarsPerGB_(s3UploadDollarsPerGB),
      s3DataTransferOutDollarsPerGB_(s3DataTransferOutDollarsPerGB),
      glacierStorageDollarsPerGBMonth_(glacierStorageDollarsPerGBMonth),
      glacierUploadDollarsPerGB_(glacierUploadDollarsPerGB),
      glacierDataTransferOutDollarsPerGB_(glacierDataTransferOutDollarsPerGB),
      supportsGlacier_(supportsGlacier) {}

// The one row without location constraints; regionWithLocation reaches it through the empty
// location instead.
AWSRegion AWSRegion::usEast1() {
  return AWSRegion("us-east-1", std::nullopt, domainHost("s3."), "US East (Northern Virginia)", "Virginia", 0.03,
                   0.024, 0.005, 0.09, 0.007, 0.05, 0.09, true);
}
AWSRegion AWSRegion::usWest1() {
  return AWSRegion("us-west-1", std::vector<std::string>{"us-west-1"}, domainHost("s3-us-west-1."),
                   "US West (Northern California)", "California", 0.033, 0.0264, 0.0055, 0.09, 0.011, 0.055, 0.09,
                   true);
}
AWSRegion AWSRegion::usWest2() {
  return AWSRegion("us-west-2", std::vector<std::string>{"us-west-2"}, domainHost("s3-us-west-2."),
                   "US West (Oregon)", "Oregon", 0.03, 0.024, 0.005, 0.09, 0.007, 0.05, 0.09, true);
}
// Two constraints name this region. Both are accepted in lookups, but the order matters:
// defaultS3LocationConstraint takes the last, "eu-west-1".
AWSRegion AWSRegion::euWest1() {
  return AWSRegion("eu-west-1", std::vector<std::string>{"EU", "eu-west-1"}, domainHost("s3-eu-west-1."),
                   "EU (Ireland)", "Ireland", 0.03, 0.024, 0.005, 0.09, 0.007, 0.055, 0.09, true);
}
// The S3 host has a dot after "s3" where most other rows have a dash. regionWithS3Endpoint
// compares whole hosts, so the dashed spelling would not be recognised.
AWSRegion AWSRegion::euCentral1() {
  return AWSRegion("eu-central-1", std::vector<std::string>{"eu-central-1"}, domainHost("s3.eu-central-1."),
                   "EU (Frankfurt)", "Frankfurt", 0.0324, 0.026, 0.0054, 0.09, 0.012, 0.06, 0.09, true);
}
// The three zero prices accompany supportsGlacier false; they mean that there is no Glacier price,
// not that it is free. Check supportsGlacier before using them in an estimate.
AWSRegion AWSRegion::apSoutheast1() {
  return AWSRegion("ap-southeast-1", std::vector<std::string>{"ap-southeast-1"}, domainHost("s3-ap-southeast-1."),
                   "Asia Pacific (Singapore)", "Singapore", 0.03, 0.024, 0.005, 0.12, 0, 0, 0, false);
}
AWSRegion AWSRegion::apSoutheast2() {
  return AWSRegion("ap-southeast-2", std::vector<std::string>{"ap-southeast-2"}, domainHost("s3-ap-southeast-2."),
                   "Asia Pacific (Sydney)", "Sydney", 0.033, 0.0264, 0.0055, 0.14, 0.012, 0.06, 0.14, true);
}
AWSRegion AWSRegion::apNortheast1() {
  return AWSRegion("ap-northeast-1", std::vector<std::string>{"ap-northeast-1"}, domainHost("s3-ap-northeast-1."),
                   "Asia Pacific (Tokyo)", "Tokyo", 0.033, 0.0264, 0.005, 0.14, 0.0114, 0.06, 0.14, true);
}
AWSRegion AWSRegion::apNortheast2() {
  return AWSRegion("ap-northeast-2", std::vector<std::string>{"ap-northeast-2"}, domainHost("s3-ap-northeast-2."),
                   "Asia Pacific (Seoul)", "Seoul", 0.0314, 0.0251, 0.0045, 0.126, 0.01, 0.06, 0.126, true);
}
AWSRegion AWSRegion::saEast1() {
  return AWSRegion("sa-east-1", std::vector<std::string>{"sa-east-1"}, domainHost("s3-sa-east-1."),
                   "South America (Sao Paulo)", "Sao Paulo", 0.0408, 0.0326, 0.007, 0.25, 0, 0, 0, false);
}

// Every lookup and filter starts here, so a new region needs an entry in this list besides its
// factory function. The order is also the order in which callers receive the regions.
std::vector<AWSRegion> AWSRegion::allRegions() {
  return {usEast1(),      usWest1(),      usWest2(),      euWest1(),      euCentral1(),
          apSoutheast1(), apSoutheast2(), apNortheast1(), apNortheast2(), saEast1()};
}

std::vector<AWSRegion> AWSRegion::s3Regions() { return allRegions(); }

std::vector<AWSRegion> AWSRegion::glacierRegions() {
  std::vector<AWSRegion> result;
  // The temporary vector lives until the loop ends, and its rows belong to this call alone, so
  // moving them out is harmless.
  for (auto& region : allRegions())
    if (region.supportsGlacier()) result.push_back(std::move(region));
  return result;
}

std::optional<AWSRegion> AWSRegion::regionWithS3Endpoint(std::string_view endpointURL) {
  std::string_view scheme, host;
  if (!splitSchemeAndHost(endpointURL, scheme, host)) return std::nullopt;
  if (scheme != "https" && scheme != "http") return std::nullopt;
  // The region is moved out of a list that is discarded on return, which saves copying its
  // strings.
  for (auto& region : allRegions())
    if (region.s3Hostname() == host) return std::move(region);
  return std::nullopt;
}

std::optional<AWSRegion> AWSRegion::regionWithName(std::string_view name) {
  for (auto& region : allRegions())
    if (region.regionName() == name) return std::move(region);
  return std::nullopt;
}

// Unlike the lookup by name, this one ignores letter case and searches the constraints, so "eu"
// and "EU-WEST-1" both give eu-west-1.
std::optional<AWSRegion> AWSRegion::regionWithLocation(std::string_view location) {
  if (location.empty()) return usEast1();
  for (auto& region : allRegions()) {
    // A row without constraints has no list to walk; dereferencing the empty optional would be
    // undefined.
    if (!region.s3LocationConstraints()) continue;
    for (const auto& constraint : *region.s3LocationConstraints())
      if (StringExtra::equalsIgnoringCase(constraint, location)) return std::move(region);
  }
  LogDebug("no AWS region found for location {}", location);
  return std::nullopt;
}

// The emptiness test guards back(), which is undefined on an empty vector. A region built with an
// empty list therefore behaves like one with no list.
std::optional<std::string> AWSRegion::defaultS3LocationConstraint() const {
  if (!s3LocationConstraints_ || s3LocationConstraints_->empty()) return std::nullopt;
  return s3LocationConstraints_->back();
}

std::string AWSRegion::s3EndpointWithSSL(bool useSSL) const {
  return fmt::format("http{}://{}", useSSL ? "s" : "", s3Hostname_);
}

std::optional<std::string> AWSRegion::glacierEndpointWithSSL(bool useSSL) const {
  // Tested before the override, so AWS_HOST cannot give an endpoint to a region without Glacier.
  if (!supportsGlacier_) return std::nullopt;
  if (auto host = awsHostOverride()) return fmt::format("{}/aws/glacier", *host);
  return endpointWithService("glacier", useSSL);
}

std::string AWSRegion::snsEndpointWithSSL(bool useSSL) const {
  if (auto host = awsHostOverride()) return fmt::format("{}/aws/sns", *host);
  return endpointWithService("sns", useSSL);
}

std::string AWSRegion::sqsEndpointWithSSL(bool useSSL) const {
  if (auto host = awsHostOverride()) return fmt::format("{}/aws/sqs", *host);
  return endpointWithService("sqs", useSSL);
}

std::string AWSRegion::endpointWithService(std::string_view service, bool useSSL) const {
  return fmt::format("http{}://{}.{}.{}", useSSL ? "s" : "", service, regionName_, kAWSDomain);
}

std::string AWSRegion::description() const { return fmt::format("<AWSRegion {}>", regionName_); }

// Hashes the same field that equality compares, so equal regions have equal hashes. Both must
// change together.
std::size_t AWSRegion::hash() const { return std::hash<std::string>{}(regionName_); }

}  // namespace vog
