#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/shared/Error.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {
namespace {

TEST(ErrorTest, MissingDescriptionIsFilledIn) {
  Error e("SomeDomain", -1, "");
  EXPECT_EQ(e.localizedDescription(), "(missing description)");
  EXPECT_TRUE(e.isErrorWithDomain("SomeDomain", -1));
  EXPECT_FALSE(e.isErrorWithDomain("OtherDomain", -1));
  EXPECT_FALSE(e.isErrorWithDomain("SomeDomain", -2));
}

TEST(ErrorTest, CodeIsComparedSignExtended) {
  Error e("D", -51002, "x");
  EXPECT_TRUE(e.isErrorWithDomain("D", -51002));
  // The low 32 bits of this code are 1, so a comparison that cut the code down to 32 bits would
  // wrongly take it for 1.
  Error big("D", 0x1'0000'0001LL, "x");
  EXPECT_FALSE(big.isErrorWithDomain("D", 1));
}

struct TransientCase {
  // Printed when the row fails, as the loop gives no other hint of which case it was.
  std::string name;
  Error error;
  bool transient;
};

// The domain decides what a code means: 429 is transient for Dropbox, Google Cloud Storage and
// Amazon Drive but not for OneDrive, while -11 is transient even in a domain nobody knows.
TEST(ErrorTest, TransientTable) {
  // Some rows turn on attached details. For Google Drive's -12 the rate limit text is matched in
  // any case, and an attached message goes before the description: with "no access" attached, a
  // description of "rate limit exceeded" does not count. For SFTP, session error -7 is enough
  // alone, while with -31 the SFTP status decides, 6 being transient and 4 not.
  const std::vector<TransientCase> cases = {
      {"reset by peer", Error(kUnixErrorDomain, ECONNRESET, "x"), true},
      {"posix domain timed out", Error(kPOSIXErrorDomain, ETIMEDOUT, "x"), true},
      {"broken pipe", Error(kUnixErrorDomain, EPIPE, "x"), true},
      {"no such file", Error(kUnixErrorDomain, ENOENT, "x"), false},
      {"cfnetwork any", Error(kCFNetworkErrorDomain, 12345, "x"), true},
      {"url timed out", Error(kURLErrorDomain, -1001, "x"), true},
      {"url ssl", Error(kURLErrorDomain, -1202, "x"), true},
      {"url bad url", Error(kURLErrorDomain, -1002, "x"), false},
      {"s3 amazon", Error(kS3ServiceErrorDomain, -51002, "x"), true},
      {"s3 not found", Error(kS3ServiceErrorDomain, -2, "x"), false},
      {"gdrive 503", Error(kGoogleDriveErrorDomain, 503, "x"), true},
      {"gdrive rate limit in message",
       Error(kGoogleDriveErrorDomain, -12, "forbidden").withUserInfo(kErrorMessageKey, "User RATE LIMIT EXCEEDED now"),
       true},
      {"gdrive other message",
       Error(kGoogleDriveErrorDomain, -12, "rate limit exceeded").withUserInfo(kErrorMessageKey, "no access"), false},
      {"gdrive rate limit in description", Error(kGoogleDriveErrorDomain, -12, "Rate Limit Exceeded"), true},
      {"gdrive forbidden", Error(kGoogleDriveErrorDomain, -12, "forbidden"), false},
      {"osstatus ssl", Error(kOSStatusErrorDomain, -9806, "x"), true},
      {"any timeout", Error("Whatever", -11, "x"), true},
      {"any not found", Error("Whatever", -2, "x"), false},
      {"ssh session -7", Error("SFTPServerErrorDomain", -1, "x").withUserInfo(kLibssh2SessionErrorKey, std::int64_t{-7}),
       true},
      {"sftp status 6",
       Error("SFTPServerErrorDomain", -1, "x")
           .withUserInfo(kLibssh2SessionErrorKey, std::int64_t{-31})
           .withUserInfo(kLibssh2SFTPErrorKey, std::int64_t{6}),
       true},
      {"sftp status 4",
       Error("SFTPServerErrorDomain", -1, "x")
           .withUserInfo(kLibssh2SessionErrorKey, std::int64_t{-31})
           .withUserInfo(kLibssh2SFTPErrorKey, std::int64_t{4}),
       false},
      {"dropbox 429", Error(kDropboxErrorDomain, 429, "x"), true},
      {"gcs 429", Error(kGoogleCloudStorageErrorDomain, 429, "x"), true},
      {"amazon drive 429", Error(kAmazonDriveErrorDomain, 429, "x"), true},
      {"onedrive 429", Error(kOneDriveErrorDomain, 429, "x"), false},
      {"onedrive 420", Error(kOneDriveErrorDomain, 420, "x"), true},
      {"onedrive 502", Error(kOneDriveErrorDomain, 502, "x"), true},
      {"dropbox 404", Error(kDropboxErrorDomain, 404, "x"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.isTransientError(), c.transient) << c.name;
  }
}

TEST(ErrorTest, ConnectionResetAndSSL) {
  EXPECT_TRUE(Error(kUnixErrorDomain, ECONNRESET, "x").isConnectionResetError());
  EXPECT_TRUE(Error(kUnixErrorDomain, ENETRESET, "x").isConnectionResetError());
  EXPECT_FALSE(Error(kUnixErrorDomain, ENOENT, "x").isConnectionResetError());
  // -1200 and -1205 are both accepted and -1206 is not, which fixes the lower end of the range.
  EXPECT_TRUE(Error(kURLErrorDomain, -1200, "x").isSSLError());
  EXPECT_TRUE(Error(kURLErrorDomain, -1205, "x").isSSLError());
  EXPECT_FALSE(Error(kURLErrorDomain, -1206, "x").isSSLError());
}

TEST(ErrorTest, UnixErrorEndsInStrerrorText) {
  Error e = unixError(ENOENT, "failed to open /x");
  EXPECT_EQ(e.domain(), "UnixErrorDomain");
  EXPECT_EQ(e.code(), ENOENT);
  // The part after the colon is the C library's own text for ENOENT, so this expects a locale with
  // English messages.
  EXPECT_EQ(e.localizedDescription(), "failed to open /x: No such file or directory");
}

TEST(ErrorTest, StatusDescriptions) {
  EXPECT_EQ(OSStatusDescription::descriptionForOSStatus(-43), "File not found");
  // An unknown OSStatus keeps its number in the text, whereas the two lookups below fall back to a
  // fixed phrase without it.
  EXPECT_EQ(OSStatusDescription::descriptionForOSStatus(-12345), "error -12345");
  EXPECT_EQ(DNS_SDErrors::descriptionForDNS_SDError(-65563), "DNS service not running");
  EXPECT_EQ(DNS_SDErrors::descriptionForDNS_SDError(7), "unknown DNS service error");
  EXPECT_EQ(NetServicesErrors::descriptionForNSNetServicesError(-72007), "The net service has timed out.");
  EXPECT_EQ(NetServicesErrors::descriptionForNSNetServicesError(1), "unknown NSNetService error");
}

}  // namespace
}  // namespace vog
