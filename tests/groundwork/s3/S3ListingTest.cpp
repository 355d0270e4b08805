// Listing pages, listing records and error documents parsed without a server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/s3/LifecycleConfiguration.h"
#include "groundwork/remote/PathReceiver.h"
#include "groundwork/s3/S3ErrorResult.h"
#include "groundwork/s3/S3Lister.h"
#include "groundwork/s3/S3MultiDeleteResponse.h"
#include "groundwork/remote/ObjectCollector.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// Feeds hand-written XML and metadata records to the S3 parsers and checks what they make of them.
// Small builders make one Contents record and wrap records into a page; a Fixture passes the page
// through S3Lister::receivePage, which hands records to the ObjectCollector and keeps the
// truncation flag, marker and found prefixes. The lister carries its marker from page to page, so
// cases that must not affect each other need a Fixture each. The span made here only views the
// string's bytes, so the string must live as long as the call that reads it, as a temporary does
// to the end of its full expression.
std::span<const std::uint8_t> span(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The arguments go into the XML unescaped, so a test can pass an entity such as "&e;" or a size
// such as "12x". The ETag is fixed to a quoted "x", which is no MD5, so these records carry no
// listed digest.
std::string contents(const std::string& key, const std::string& size = "12",
                     const std::string& modified = "2015-01-02T03:04:05.678Z", const std::string& extra = "") {
  return "<Contents><Key>" + key + "</Key><LastModified>" + modified + "</LastModified><ETag>&quot;x&quot;</ETag><Size>" +
         size + "</Size>" + extra + "</Contents>";
}

// The flag is inserted as given, which lets a test try "TRUE" or an empty element as well as the
// two proper values.
std::string page(const std::string& body, const std::string& truncated = "false") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<Name>b</Name><Prefix></Prefix><MaxKeys>500</MaxKeys><IsTruncated>" +
         truncated + "</IsTruncated>" + body + "</ListBucketResult>";
}

// The receiver is declared before the lister because members are initialized in declaration order
// and the lister's constructor is given the receiver. Pages are handed in directly, so the
// endpoint is not contacted.
struct Fixture {
  ObjectCollector receiver;
  S3Lister lister{std::make_shared<S3SignatureV1AuthorizationProvider>("a", "s"), "http://127.0.0.1:1", "/b/",
                  std::string("/"), receiver};
};

TEST(S3ListingTest, RecordsFromAPage) {
  Fixture f;
  auto ok = f.lister.receivePage(
      "b", span(page(contents("a1") + contents("dir/k 2", "0", "2016-02-29T23:59:59.000Z",
                                               "<StorageClass>GLACIER</StorageClass>"),
                     "true")));
  ASSERT_TRUE(ok.has_value()) << ok.error().localizedDescription();
  ASSERT_EQ(f.receiver.objects().size(), 2u);
  const auto& first = f.receiver.objects()[0];
  EXPECT_EQ(first.path(), "/b/a1");
  EXPECT_EQ(first.size(), 12);
  // The first record has no StorageClass element; a record without one is taken as STANDARD.
  EXPECT_EQ(first.storageClass(), "STANDARD");
  // 1420167845 is 2015-01-02T03:04:05Z in whole seconds, and the .678 of the listed date must not
  // make the two unequal.
  EXPECT_EQ(first.lastModified(), Date::fromSeconds(1420167845));
  EXPECT_FALSE(first.itemId().has_value());
  EXPECT_EQ(f.receiver.objects()[1].storageClass(), "GLACIER");
  EXPECT_TRUE(f.lister.isTruncated());
  // The marker is the bucket, a slash and the last key, without the leading slash that the
  // objects' paths have: "b/dir/k 2" beside "/b/dir/k 2".
  EXPECT_EQ(f.lister.marker(), "b/dir/k 2");
}

// A listed ETag that is the MD5 of a single part is what the server holds
// of the bytes; a multipart one, or anything else, says nothing of them.
TEST(S3ListingTest, ASinglePartETagIsTheListedDigestOfTheBytes) {
  // This is the MD5 of the 43-byte sentence checked below, which is why the records give a Size of
  // 43.
  const std::string md5 = "9e107d9d372bb6826bd81d3542a419d6";
  auto entry = [](const std::string& key, const std::string& etag) {
    return "<Contents><Key>" + key + "</Key><LastModified>2015-01-02T03:04:05.678Z</LastModified><ETag>" + etag +
           "</ETag><Size>43</Size></Contents>";
  };
  Fixture f;
  VOG_ASSERT_OK(f.lister.receivePage(
      "b", span(page(entry("single", "&quot;" + md5 + "&quot;") + entry("unquoted", md5) +
                     entry("multipart", "&quot;" + md5 + "-3&quot;") + entry("other", "&quot;x&quot;")))));
  ASSERT_EQ(f.receiver.objects().size(), 4u);
  // Records 0 and 1 differ only in the quotes around the ETag, which must make no difference to
  // the digest.
  for (std::size_t i : {0u, 1u}) {
    const auto& digest = f.receiver.objects()[i].listedDigest();
    ASSERT_TRUE(digest.has_value()) << f.receiver.objects()[i].path();
    EXPECT_EQ(digest->kind(), ContentDigest::Kind::MD5);
    VOG_EXPECT_OK(digest->check(span("The quick brown fox jumps over the lazy dog"), "it"));
  }
  // The "-3" ending marks an object uploaded in three parts, whose ETag is not the MD5 of the
  // whole content. Using it as one would make good data fail its check.
  EXPECT_FALSE(f.receiver.objects()[2].listedDigest().has_value());
  EXPECT_FALSE(f.receiver.objects()[3].listedDigest().has_value());
}

TEST(S3ListingTest, TruncationFlagAndMarkers) {
  struct Case {
    std::string body;
    std::string truncated;
    // Only the exact text "true" continues a listing; "TRUE" and an empty element both end it.
    bool isTruncated;
    // The marker is kept even when the page ends the listing, as the first two cases show. With
    // key "a" and prefix "z/" it becomes "b/z/", so the next request would start past both.
    std::optional<std::string> marker;
  } cases[] = {
      {contents("a"), "TRUE", false, "b/a"},
      {contents("a"), "", false, "b/a"},
      {contents("a"), "true", true, "b/a"},
      // A page of common prefixes only still moves the marker: to its last prefix ...
      {"<CommonPrefixes><Prefix>p1/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>p2/</Prefix></CommonPrefixes>",
       "true", true, "b/p2/"},
      // ... or past a prefix that sorts after the last key.
      {contents("a") + "<CommonPrefixes><Prefix>z/</Prefix></CommonPrefixes>", "true", true, "b/z/"},
      // NextMarker only when the page named nothing at all.
      {"<NextMarker>opaque</NextMarker>", "true", true, "b/opaque"},
      {"<NextMarker>opaque</NextMarker>" + contents("k"), "true", true, "b/k"},
  };
  for (const auto& c : cases) {
    // A new lister for each case is needed: the third case is truncated and ends at "b/a" like the
    // two before it, so a shared lister would see a marker that does not move.
    Fixture f;
    auto ok = f.lister.receivePage("b", span(page(c.body, c.truncated)));
    ASSERT_TRUE(ok.has_value()) << c.body << ": " << ok.error().localizedDescription();
    EXPECT_EQ(f.lister.isTruncated(), c.isTruncated) << c.body;
    EXPECT_EQ(f.lister.marker(), c.marker) << c.body;
  }

  // A page without IsTruncated ends the listing.
  Fixture f;
  std::string noFlag = "<ListBucketResult>" + contents("x") + "</ListBucketResult>";
  VOG_ASSERT_OK(f.lister.receivePage("b", span(noFlag)));
  EXPECT_FALSE(f.lister.isTruncated());
  EXPECT_EQ(f.lister.foundPrefixes().size(), 0u);
}

// A truncated page promises more, so the lister needs a new marker to ask from. Without these
// failures a caller that loops while isTruncated() holds could ask for the same page forever.
TEST(S3ListingTest, ListingsThatCannotAdvanceFail) {
  Fixture f;
  // The page is truncated but has no key, prefix or NextMarker, so there is nothing to continue
  // from.
  auto empty = f.lister.receivePage("b", span(page("", "true")));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code(), -1);

  Fixture g;
  VOG_ASSERT_OK(g.lister.receivePage("b", span(page(contents("same"), "true"))));
  // The first page set the marker to "b/same"; the second would set it to the same value again,
  // which is the failure expected here.
  auto again = g.lister.receivePage("b", span(page(contents("same"), "true")));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().localizedDescription().find("did not advance"), std::string::npos);
}

TEST(S3ListingTest, CommonPrefixesLoseTheirDelimiter) {
  Fixture f;
  ASSERT_TRUE(f.lister
                  .receivePage("b", span(page("<CommonPrefixes><Prefix>bucketdata/abc/</Prefix></CommonPrefixes>"
                                              "<CommonPrefixes><Prefix>x y/</Prefix></CommonPrefixes>")))
                  .has_value());
  // The bucket is put in front and the trailing "/" taken off, in page order: "bucketdata/abc/"
  // becomes "/b/bucketdata/abc". The first prefix begins with the bucket's own letter and must
  // still come out whole.
  EXPECT_EQ(f.lister.foundPrefixes(), (std::vector<std::string>{"/b/bucketdata/abc", "/b/x y"}));
}

// Three kinds of failure are told apart: text that is not XML, well-formed XML with the wrong root
// (-1), and a page with a bad record (-51003). One bad record fails the page, and the message
// quotes the value. The last case shows that a date without a fraction of a second is refused.
TEST(S3ListingTest, BadPagesAndRecords) {
  struct Case {
    std::string body;
    // Zero means that the code is not compared, only the domain and the text.
    std::int64_t code;
    std::string text;
  } cases[] = {
      {"not xml <<", 0, "error parsing List Objects XML response"},
      {"<Html><Body>proxy page</Body></Html>", -1, "Failed to parse ListBucketResult XML response"},
      {page(contents("k", "12x")), -51003, "invalid Size '12x'"},
      {page(contents("k", "")), -51003, "invalid Size ''"},
      {page(contents("k", "-5")), -51003, "invalid Size '-5'"},
      {page("<Contents><Key>k</Key><LastModified>2015-01-02T03:04:05.000Z</LastModified></Contents>"), -51003,
       "has no Size"},
      {page("<Contents><LastModified>2015-01-02T03:04:05.000Z</LastModified><Size>1</Size></Contents>"), -51003,
       "has no Key"},
      {page(contents("k", "1", "2015-01-02T03:04:05Z")), -51003, "invalid RFC822 date '2015-01-02T03:04:05Z'"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto result = f.lister.receivePage("b", span(c.body));
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().domain(), "S3ServiceErrorDomain");
    if (c.code != 0) {
      EXPECT_EQ(result.error().code(), c.code) << c.body;
    }
    EXPECT_NE(result.error().localizedDescription().find(c.text), std::string::npos)
        << result.error().localizedDescription();
  }
}

TEST(S3ListingTest, NoDocumentTypeOrExternalEntityIsLoaded) {
  // An entity defined in a DOCTYPE, internal or external, is never expanded.
  std::string hostile =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\"><!ENTITY i \"inner\">]>"
      "<ListBucketResult><IsTruncated>false</IsTruncated>" +
      contents("&e;&i;") + "</ListBucketResult>";
  Fixture f;
  auto result = f.lister.receivePage("b", span(hostile));
  // Both outcomes are accepted: the page may be refused, or read with the entities left out. Only
  // expanded text in the key is a failure; "root:" is how the external file's content would show
  // itself.
  if (result) {
    ASSERT_EQ(f.receiver.objects().size(), 1u);
    EXPECT_EQ(f.receiver.objects()[0].path().find("root:"), std::string::npos);
    EXPECT_EQ(f.receiver.objects()[0].path().find("inner"), std::string::npos);
  }
  // Error documents must keep to the same rule. A missing AmazonCode becomes an empty string here
  // and passes.
  S3ErrorResult error("GET x", span("<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><Error><Code>&e;</Code></Error>"),
                      400);
  EXPECT_EQ(error.error().userInfoString("AmazonCode").value_or("").find("root:"), std::string::npos);
}

TEST(S3ListingTest, MetadataBinaryFormRoundTrips) {
  // Between them the records cover both sides of each choice: a size beyond 32 bits and a zero
  // size, a date after and one 1.5 seconds before 1970, a storage class and an empty one, no item
  // id and one.
  ObjectMetadata records[] = {
      ObjectMetadata("/b/k", Date::fromMillis(1420167845678), 1234567890123, "STANDARD"),
      ObjectMetadata("/drive/path", Date::fromMillis(-1500), 0, "", std::string("item-42")),
  };
  Bytes buffer;
  {
    BufferedOutputStream out(buffer);
    for (const auto& r : records) VOG_ASSERT_OK(r.writeToBufferedOutputStream(out));
    // The flush must come before the buffer is read, since bytes may still be held in the stream.
    VOG_ASSERT_OK(out.flush());
  }
  // path: present byte, length 4, "/b/k"; then the date: present, 8 bytes ms.
  ASSERT_GE(buffer.size(), 22u);
  EXPECT_EQ(buffer[0], 1);
  // The length takes bytes 1 to 8 with the lowest byte last, so a length of 4 shows in byte 8 and
  // the text fills bytes 9 to 12. The date's present byte is then 13 and its milliseconds 14 to
  // 21, which makes the 22 bytes asked for above.
  EXPECT_EQ(buffer[8], 4);
  EXPECT_EQ(std::string(buffer.begin() + 9, buffer.begin() + 13), "/b/k");
  BufferedInputStream in(std::make_unique<DataInputStream>(buffer, "records"));
  for (const auto& r : records) {
    auto read = ObjectMetadata::createFromBufferedInputStream(in);
    ASSERT_TRUE(read.has_value()) << read.error().localizedDescription();
    EXPECT_EQ(*read, r);
  }
  // Twenty bytes hold the path, the date's present byte and six of the eight millisecond bytes.
  // Reading must fail there and not return a record with half a date.
  Bytes truncated(buffer.begin(), buffer.begin() + 20);
  BufferedInputStream shortIn(std::make_unique<DataInputStream>(truncated, "short"));
  EXPECT_FALSE(ObjectMetadata::createFromBufferedInputStream(shortIn).has_value());
  EXPECT_NE(records[0].description().find("STANDARD; mod "), std::string::npos);
  EXPECT_NE(records[0].description().find("1234567890123 bytes; /b/k"), std::string::npos);
}

TEST(S3ListingTest, ErrorDocuments) {
  S3ErrorResult denied("PUT u", span("<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
                                      "<Resource>/b/k</Resource></Error>"),
                       403);
  EXPECT_EQ(denied.error().code(), -51002);
  EXPECT_EQ(denied.error().localizedDescription(), "PUT u: Access Denied");
  EXPECT_EQ(denied.error().userInfoInt("HTTPStatusCode"), 403);
  EXPECT_EQ(denied.error().userInfoString("AmazonResource"), "/b/k");
  // Without a Message the text is built from the status and the code, and the request's own
  // description is left out.
  S3ErrorResult codeOnly("GET u", span("<Error><Code>SlowDown</Code></Error>"), 503);
  EXPECT_EQ(codeOnly.error().localizedDescription(), "S3 error 503: SlowDown");
  // An empty 500 is given the code InternalError, so callers can treat it like one that came with
  // a document.
  S3ErrorResult internal("GET u", {}, 500);
  EXPECT_EQ(internal.error().userInfoString("AmazonCode"), "InternalError");
  EXPECT_EQ(internal.error().userInfoInt("HTTPStatusCode"), 500);
  EXPECT_EQ(internal.error().localizedDescription(),
            "GET u: the destination answered HTTP 500 (Internal Server Error)");
  // The unclosed element cannot be parsed, so the text falls back to the status and its standard
  // phrase.
  S3ErrorResult other("GET u", span("<html>"), 502);
  EXPECT_EQ(other.error().localizedDescription(), "GET u: the destination answered HTTP 502 (Bad Gateway)");
  EXPECT_EQ(other.error().userInfoInt("HTTPStatusCode"), 502);  // kept: the retry rules read it
  EXPECT_FALSE(other.error().userInfoString("AmazonCode").has_value());
}

TEST(S3ListingTest, LifecycleAndMultiDeleteDocuments) {
  // The first rule has its Prefix directly, the second inside Filter and And with an empty ID. The
  // Other element has an ID too but must not count as a rule.
  auto config = LifecycleConfiguration::createWithData(span(
      "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Rule><ID>a-0</ID>"
      "<Prefix>glacier/</Prefix><Status>Enabled</Status></Rule><Rule><ID></ID><Filter><And><Prefix>x/</Prefix>"
      "</And></Filter></Rule><Other><ID>not-a-rule</ID></Other></LifecycleConfiguration>"));
  VOG_ASSERT_OK(config);
  EXPECT_EQ(config->ruleIds(), (std::vector<std::string>{"a-0", ""}));
  EXPECT_TRUE(config->containsRuleWithId("a-0"));
  // Ids are compared whole: "a" does not match "a-0".
  EXPECT_FALSE(config->containsRuleWithId("a"));
  EXPECT_EQ(config->rules()[1].prefix, "x/");
  EXPECT_TRUE(config->rules()[1].usesFilter);
  // The rule's XML comes out without the namespace that the root element declares.
  EXPECT_EQ(config->rules()[0].xml, "<Rule><ID>a-0</ID><Prefix>glacier/</Prefix><Status>Enabled</Status></Rule>");
  EXPECT_FALSE(LifecycleConfiguration::createWithData(span("<LifecycleConfiguration><Rule>")).has_value());

  // Only keys that failed are reported, each with its code: "ok" is left out, and so is the
  // message text.
  S3MultiDeleteResponse response(span("<DeleteResult><Deleted><Key>ok</Key></Deleted><Error><Key>k1</Key>"
                                      "<Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>"));
  EXPECT_EQ(response.errorCodesByPath(), (std::map<std::string, std::string>{{"k1", "AccessDenied"}}));
}

TEST(S3ListingTest, LifecycleDocumentAndTarget) {
  std::vector<std::string> prefixes = {"glacier/", "a&b/"};
  // Each prefix gets a rule of its own whose ID is the given id with the prefix's index, P-0 and
  // P-1. The "&" of the second prefix must be escaped or the document would not be well-formed
  // XML.
  EXPECT_EQ(S3Service::lifecycleDocument("P", prefixes, 0, {}, false),
            "<LifecycleConfiguration><Rule><ID>P-0</ID><Prefix>glacier/</Prefix><Status>Enabled</Status><Transition>"
            "<Days>0</Days><StorageClass>GLACIER</StorageClass></Transition></Rule><Rule><ID>P-1</ID><Prefix>a&amp;b/"
            "</Prefix><Status>Enabled</Status><Transition><Days>0</Days><StorageClass>GLACIER</StorageClass>"
            "</Transition></Rule></LifecycleConfiguration>");
  // The first path segment is the bucket and the rest a folder put before "glacier/", so
  // "/bucket/folder/sub" gives "folder/sub/glacier/". A trailing slash changes nothing, and a path
  // without a bucket has no target.
  struct Case {
    std::string endpointPath;
    std::optional<S3Service::GlacierLifecycleTarget> target;
  } cases[] = {
      {"/bucket", S3Service::GlacierLifecycleTarget{"bucket", "glacier/"}},
      {"/bucket/", S3Service::GlacierLifecycleTarget{"bucket", "glacier/"}},
      {"/bucket/folder/sub", S3Service::GlacierLifecycleTarget{"bucket", "folder/sub/glacier/"}},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = S3Service::glacierLifecycleTargetForEndpointPath(c.endpointPath);
    EXPECT_EQ(target ? std::optional(*target) : std::nullopt, c.target) << c.endpointPath;
  }
}

}  // namespace
}  // namespace vog
