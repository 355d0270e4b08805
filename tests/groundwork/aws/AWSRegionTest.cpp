/*
 * Checks the AWSRegion table through its lookups by name, S3 endpoint and S3 location, and then
 * the service endpoints built from a region. AWS_HOST redirects some of those endpoints and
 * belongs to the whole process, so the tests that compare Glacier endpoints clear it first. The
 * one test that sets it clears it again at its end.
 */
#include "groundwork/aws/AWSRegion.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vog {
namespace {

// The prefix brings its own trailing dot, as in "s3-eu-west-1.", because the domain has no leading
// one.
std::string host(std::string_view prefix) { return std::string(prefix) + std::string(kAWSDomain); }

// Every row of the table is reachable the ways the clients look regions up:
// by name, by the S3 endpoint of a destination, and by the location that S3
// reports for a bucket; the Glacier rows are exactly those with a Glacier
// endpoint.
TEST(AWSRegionTest, EveryRegionIsFoundByNameEndpointAndLocation) {
  unsetenv("AWS_HOST");
  const auto all = AWSRegion::allRegions();
  ASSERT_FALSE(all.empty());
  std::set<std::string> names;
  for (const auto& r : all) {
    // insert reports false for a name already present, and a repeated name would make the lookup
    // by name ambiguous.
    EXPECT_TRUE(names.insert(r.regionName()).second) << "two rows named " << r.regionName();
    auto byName = AWSRegion::regionWithName(r.regionName());
    ASSERT_TRUE(byName) << r.regionName();
    EXPECT_EQ(*byName, r);
    // The added path stands for a destination's bucket and folder, which the lookup has to ignore.
    auto byEndpoint = AWSRegion::regionWithS3Endpoint(r.s3EndpointWithSSL(true) + "/bucket/folder");
    ASSERT_TRUE(byEndpoint) << r.s3Hostname();
    EXPECT_EQ(*byEndpoint, r);
    // A region without constraints gives an empty list, so the loop does nothing for it.
    for (const std::string& location : r.s3LocationConstraints().value_or(std::vector<std::string>{})) {
      auto byLocation = AWSRegion::regionWithLocation(location);
      ASSERT_TRUE(byLocation) << location;
      EXPECT_EQ(*byLocation, r) << location;
    }
    const auto glacier = AWSRegion::glacierRegions();
    // Compares both ways: a listed region must have a Glacier endpoint, and an unlisted one must
    // have none.
    EXPECT_EQ(std::ranges::find(glacier, r) != glacier.end(), r.glacierEndpointWithSSL(true).has_value())
        << r.regionName();
  }
  // The names are complete only after the loop; this catches a Glacier region that is not in the
  // table.
  for (const auto& r : AWSRegion::glacierRegions()) EXPECT_TRUE(names.contains(r.regionName())) << r.regionName();
}

TEST(AWSRegionTest, RegionWithS3Endpoint) {
  struct Case {
    std::string url;
    std::optional<std::string> region;
  } cases[] = {
      {"https://" + host("s3-eu-west-1.") + "/", "eu-west-1"},
      {"http://" + host("s3-eu-west-1.") + "/", "eu-west-1"},
      {"ftp://" + host("s3-eu-west-1.") + "/", std::nullopt},
      {"https://" + host("s3."), "us-east-1"},
      {"https://" + host("s3.") + ":8443/bucket/folder", "us-east-1"},
      {"https://user@" + host("s3-sa-east-1.") + "/x", "sa-east-1"},
      {"https://S3." + std::string(kAWSDomain), std::nullopt},
      {"https://example.com/", std::nullopt},
      {"not a url", std::nullopt},
  };
  // http and https match but ftp does not; port, user and path are ignored; the host must match in
  // case, so "S3." finds nothing.
  for (const auto& c : cases) {
    auto r = AWSRegion::regionWithS3Endpoint(c.url);
    EXPECT_EQ(r ? std::optional<std::string>(r->regionName()) : std::nullopt, c.region) << c.url;
  }
}

TEST(AWSRegionTest, RegionWithLocationAndName) {
  EXPECT_EQ(AWSRegion::regionWithLocation("eu")->regionName(), "eu-west-1");
  EXPECT_EQ(AWSRegion::regionWithLocation("")->regionName(), "us-east-1");
  EXPECT_FALSE(AWSRegion::regionWithLocation("cn-north-1"));
  // S3 reports an empty location for this region, so its name is no location, though the empty
  // string above finds it.
  EXPECT_FALSE(AWSRegion::regionWithLocation("us-east-1"));
  EXPECT_EQ(AWSRegion::regionWithName("ap-northeast-2")->shortDisplayName(), "Seoul");
  EXPECT_FALSE(AWSRegion::regionWithName("AP-NORTHEAST-2"));
  // No constraint, in keeping with the empty location.
  EXPECT_FALSE(AWSRegion::usEast1().defaultS3LocationConstraint());
  EXPECT_EQ(AWSRegion::euWest1().defaultS3LocationConstraint(), "eu-west-1");
}

TEST(AWSRegionTest, ServiceEndpointsAndAWSHost) {
  unsetenv("AWS_HOST");
  EXPECT_EQ(AWSRegion::usWest2().s3EndpointWithSSL(true), "https://" + host("s3-us-west-2."));
  EXPECT_EQ(AWSRegion::usWest2().s3EndpointWithSSL(false), "http://" + host("s3-us-west-2."));
  EXPECT_EQ(AWSRegion::usWest2().snsEndpointWithSSL(true), "https://sns.us-west-2." + std::string(kAWSDomain));
  EXPECT_EQ(*AWSRegion::euWest1().glacierEndpointWithSSL(false), "http://glacier.eu-west-1." + std::string(kAWSDomain));
  EXPECT_FALSE(AWSRegion::apSoutheast1().glacierEndpointWithSSL(true));

  setenv("AWS_HOST", "http://127.0.0.1:9", 1);
  // AWS_HOST brings its own scheme, so asking for SSL still gives http, and the service moves into
  // the path.
  EXPECT_EQ(*AWSRegion::euWest1().glacierEndpointWithSSL(true), "http://127.0.0.1:9/aws/glacier");
  EXPECT_EQ(AWSRegion::euWest1().sqsEndpointWithSSL(true), "http://127.0.0.1:9/aws/sqs");
  EXPECT_EQ(AWSRegion::euWest1().snsEndpointWithSSL(false), "http://127.0.0.1:9/aws/sns");
  // The override does not give Glacier to a region that lacks it.
  EXPECT_FALSE(AWSRegion::saEast1().glacierEndpointWithSSL(true));
  EXPECT_FALSE(AWSRegion::apSoutheast1().glacierEndpointWithSSL(true));
  // S3 keeps its real host even while AWS_HOST is set.
  EXPECT_EQ(AWSRegion::euWest1().s3EndpointWithSSL(true), "https://" + host("s3-eu-west-1."));
  unsetenv("AWS_HOST");
}

TEST(AWSRegionTest, EqualityAndHashGoByName) {
  AWSRegion a = AWSRegion::usWest1();
  AWSRegion b = AWSRegion::usWest1();
  AWSRegion copy = a;
  EXPECT_EQ(a, b);
  // Equal regions must hash alike, or hashed lookups would miss them.
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(copy, a);
  EXPECT_FALSE(a == AWSRegion::usWest2());
  EXPECT_EQ(AWSRegion::euWest1().description(), "<AWSRegion eu-west-1>");
}

}  // namespace
}  // namespace vog
