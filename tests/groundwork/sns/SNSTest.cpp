// The SNS client against moto's emulation of the service (behind the AWS_HOST
// test host), its URLs and signatures, and the answers moto never gives.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groundwork/aws/AWSQueryURL.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/aws/SignatureV2Provider.h"
#include "groundwork/sns/CreateTopicResponse.h"
#include "groundwork/sns/ListTopicsResponse.h"
#include "groundwork/sns/SNS.h"
#include "groundwork/sqs/SQS.h"
#include "support/AWSTestPeers.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Points the client at the shared emulation for the length of one test, and skips the test when
// that peer did not start.
class SNSMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::sharedMotoAWSServices() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_aws_services.py did not start");
    host = std::make_unique<test::ScopedAWSHost>(test::motoAWSServicesBaseURL());
  }
  // Filled in SetUp after the peer check, which is later than the construction of sns below. The
  // requests reach the emulation only because the client looks up the host when it is called, not
  // when it is built.
  std::unique_ptr<test::ScopedAWSHost> host;
  SNS sns{"AKIDEXAMPLE", "secret", AWSRegion::usEast1(), true};
};

TEST_F(SNSMotoTest, TopicsAreCreatedListedSubscribedAndDeleted) {
  auto topic = sns.createTopic("vog-topic-1");
  ASSERT_TRUE(topic.has_value()) << topic.error().localizedDescription();
  EXPECT_TRUE(topic->ends_with(":vog-topic-1")) << *topic;

  auto listed = sns.topicArns();
  ASSERT_TRUE(listed.has_value()) << listed.error().localizedDescription();
  EXPECT_NE(std::find(listed->begin(), listed->end(), *topic), listed->end());

  // A subscription names its endpoint by ARN, while creating a queue gives only its URL, so the
  // ARN takes a second SQS call.
  SQS sqs("AKIDEXAMPLE", "secret", AWSRegion::usEast1(), true);
  auto queue = sqs.createQueueWithName("vog-sns-target");
  ASSERT_TRUE(queue.has_value()) << queue.error().localizedDescription();
  auto queueArn = sqs.queueArnForQueueURL(*queue);
  ASSERT_TRUE(queueArn.has_value()) << queueArn.error().localizedDescription();
  auto subscription = sns.subscribeQueueArn(*queueArn, *topic);
  ASSERT_TRUE(subscription.has_value()) << subscription.error().localizedDescription();
  // The subscription's ARN is the topic's ARN with one more part after a colon.
  EXPECT_TRUE(subscription->starts_with(*topic + ":")) << *subscription;

  VOG_ASSERT_OK(sns.deleteTopicWithArn(*topic));
  auto after = sns.topicArns();
  VOG_ASSERT_OK(after);
  EXPECT_EQ(std::find(after->begin(), after->end(), *topic), after->end());

  // The service's own refusal arrives as its status with its message.
  auto failed = sns.createTopic("no spaces allowed");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().domain(), "AWSQueryRequestErrorDomain");
  EXPECT_EQ(failed.error().code(), 400);
}

TEST(SNSTest, URLsGoOverHTTPSAndSignTheEscapedParameters) {
  test::ScopedAWSHost host("sns-test-host:8443");
  SNS sns("AKID", "secret", AWSRegion::usEast1(), false);
  // The caller hands over parameters already escaped and with a leading ampersand. They must
  // appear unchanged after the access key id: a%20b%3Ac stays as it is and is not escaped a second
  // time.
  auto url = sns.signedURLForParameters("&Action=CreateTopic&Name=a%20b%3Ac");
  VOG_ASSERT_OK(url);
  EXPECT_TRUE(url->starts_with("https://sns-test-host:8443/aws/sns/?AWSAccessKeyId=AKID&Action=CreateTopic&Name=a%20b%3Ac"))
      << *url;
  // The signature covers the URL up to the point where it is appended, so signing that prefix
  // again with the same secret must give the same value.
  std::string unsignedURL = url->substr(0, url->find("&Signature="));
  auto signature = SignatureV2Provider("secret").signatureForHTTPMethod("GET", unsignedURL);
  VOG_ASSERT_OK(signature);
  // 11 is the length of "&Signature=". The signature is Base64 text and may hold plus, slash or
  // equals signs, which is why it stands escaped in the query.
  EXPECT_EQ(url->substr(url->find("&Signature=") + 11), AWSQueryURL::escaped(*signature));
}

TEST(SNSTest, WithoutATestHostTheRegionsEndpointIsUsedOverHTTPS) {
  const char* old = std::getenv("AWS_HOST");
  // Copied before the variable is removed, since the pointer from getenv need not stay valid after
  // that. From here on the old pointer only tells whether there was a value to restore.
  std::string saved = old ? old : "";
  ::unsetenv("AWS_HOST");
  // Built while the variable is unset. The environment is put back before the first assertion,
  // because a failing one would leave the test without restoring it.
  auto url = SNS("AKID", "secret", AWSRegion::euWest1(), false).signedURLForParameters("&Action=ListTopics");
  if (old) ::setenv("AWS_HOST", saved.c_str(), 1);
  VOG_ASSERT_OK(url);
  EXPECT_TRUE(url->starts_with("https://sns.eu-west-1.amazonaws.com/?AWSAccessKeyId=AKID&Action=ListTopics")) << *url;
}

TEST(SNSTest, AnswersWithoutTheExpectedElementFailAndAnEmptyListIsNoError) {
  // One scripted answer for each call below, in the order create, subscribe, list.
  auto server = test::AWSFaultServer::start(nlohmann::json::array(
      {{{"status", 200}, {"body", "<CreateTopicResponse><CreateTopicResult/></CreateTopicResponse>"}},
       {{"status", 200}, {"body", "<SubscribeResponse><SubscribeResult><SubscriptionArn></SubscriptionArn></SubscribeResult></SubscribeResponse>"}},
       {{"status", 200}, {"body", "<ListTopicsResponse><ListTopicsResult><Topics/></ListTopicsResult></ListTopicsResponse>"}}}));
  ASSERT_NE(server, nullptr);
  test::ScopedAWSHost host(server->baseURL());
  SNS sns("AKID", "secret", AWSRegion::usEast1(), true);
  auto created = sns.createTopic("t");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().isErrorWithDomain("SNSErrorDomain", -1));
  EXPECT_EQ(created.error().localizedDescription(), "TopicArn not found in CreateTopic response");
  auto subscribed = sns.subscribeQueueArn("arn:q", "arn:t");
  ASSERT_FALSE(subscribed.has_value());
  // The element is there but empty, and that counts as not found, just like the missing TopicArn
  // above.
  EXPECT_EQ(subscribed.error().localizedDescription(), "SubscriptionArn not found in Subscribe response");
  auto listed = sns.topicArns();
  VOG_ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());

  // The parameters reach the service in byte order of their names, the timestamp in UTC.
  auto requests = server->requests();
  // Exactly one request for each call: an answer without the expected element is not asked for
  // again.
  ASSERT_EQ(requests.size(), 3u);
  std::string subscribePath = requests[1]["path"];
  // Byte order puts AWSAccessKeyId before Action, because a capital W sorts before a small c.
  EXPECT_TRUE(subscribePath.starts_with("/aws/sns/?AWSAccessKeyId=AKID&Action=Subscribe&Endpoint=arn%3Aq&Protocol=sqs"
                                        "&SignatureMethod=HmacSHA256&SignatureVersion=2&Timestamp="))
      << subscribePath;
  // The timestamp ends in Z for UTC. Signature comes after TopicArn, out of the sorted order, as
  // it is appended once the rest has been signed.
  EXPECT_NE(subscribePath.find("Z&TopicArn=arn%3At&Signature="), std::string::npos) << subscribePath;
}

TEST(SNSTest, RecordsTakeTheLastOrEveryElementAndKeepWhatPrecedesAParseError) {
  // With two TopicArn elements the later one replaces the earlier, while the list record further
  // down keeps both in document order.
  EXPECT_EQ(CreateTopicResponse(bytes("<R><TopicArn>a</TopicArn><TopicArn>b</TopicArn></R>")).topicArn(), "b");
  // The closing R arrives while Broken is still open, which is a parse error; the TopicArn that
  // was complete before it is still reported.
  EXPECT_EQ(CreateTopicResponse(bytes("<R><TopicArn>a</TopicArn><Broken></R>")).topicArn(), "a");
  EXPECT_EQ(ListTopicsResponse(bytes("<R><m><TopicArn>a</TopicArn></m><m><TopicArn>b</TopicArn></m></R>")).topicArns(),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vog
