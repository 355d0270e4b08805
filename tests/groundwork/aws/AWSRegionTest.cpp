#include "groundwork/aws/AWSRegion.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vog {
namespace {

std::string host(std::string_view prefix) { return std::string(prefix) + std::string(kAWSDomain); }

TEST(AWSRegionTest, TableHasTenRowsInOrderAndGlacierSubset) {
  auto all = AWSRegion::allRegions();
  std::vector<std::string> names;
  for (const auto& r : all) names.push_back(r.regionName());
  EXPECT_EQ(names, (std::vector<std::string>{"us-east-1", "us-west-1", "us-west-2", "eu-west-1", "eu-central-1",
                                             "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ap-northeast-2",
                                             "sa-east-1"}));
  EXPECT_EQ(AWSRegion::glacierRegions().size(), 8u);
  EXPECT_EQ(AWSRegion::euCentral1().s3Hostname(), host("s3.eu-central-1."));
  EXPECT_EQ(AWSRegion::usEast1().s3Hostname(), host("s3."));
  EXPECT_DOUBLE_EQ(AWSRegion::saEast1().s3DataTransferOutDollarsPerGB(), 0.25);
  EXPECT_DOUBLE_EQ(AWSRegion::apNortheast1().glacierStorageDollarsPerGBMonth(), 0.0114);
  EXPECT_EQ(AWSRegion::euWest1().description(), "<AWSRegion eu-west-1>");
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
  for (const auto& c : cases) {
    auto r = AWSRegion::regionWithS3Endpoint(c.url);
    EXPECT_EQ(r ? std::optional<std::string>(r->regionName()) : std::nullopt, c.region) << c.url;
  }
}

TEST(AWSRegionTest, RegionWithLocationAndName) {
  EXPECT_EQ(AWSRegion::regionWithLocation("eu")->regionName(), "eu-west-1");
  EXPECT_EQ(AWSRegion::regionWithLocation("")->regionName(), "us-east-1");
  EXPECT_FALSE(AWSRegion::regionWithLocation("cn-north-1"));
  EXPECT_FALSE(AWSRegion::regionWithLocation("us-east-1"));
  EXPECT_EQ(AWSRegion::regionWithName("ap-northeast-2")->shortDisplayName(), "Seoul");
  EXPECT_FALSE(AWSRegion::regionWithName("AP-NORTHEAST-2"));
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
  EXPECT_EQ(*AWSRegion::euWest1().glacierEndpointWithSSL(true), "http://127.0.0.1:9/aws/glacier");
  EXPECT_EQ(AWSRegion::euWest1().sqsEndpointWithSSL(true), "http://127.0.0.1:9/aws/sqs");
  EXPECT_EQ(AWSRegion::euWest1().snsEndpointWithSSL(false), "http://127.0.0.1:9/aws/sns");
  EXPECT_FALSE(AWSRegion::saEast1().glacierEndpointWithSSL(true));
  EXPECT_FALSE(AWSRegion::apSoutheast1().glacierEndpointWithSSL(true));
  EXPECT_EQ(AWSRegion::euWest1().s3EndpointWithSSL(true), "https://" + host("s3-eu-west-1."));
  unsetenv("AWS_HOST");
}

TEST(AWSRegionTest, EqualityAndHashGoByName) {
  AWSRegion a = AWSRegion::usWest1();
  AWSRegion b = AWSRegion::usWest1();
  AWSRegion copy = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(copy, a);
  EXPECT_FALSE(a == AWSRegion::usWest2());
}

}  // namespace
}  // namespace vog
