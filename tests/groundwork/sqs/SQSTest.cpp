// The SQS client against moto's emulation of the service (behind the AWS_HOST
// test host), and the answer records against documents moto never sends.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/sqs/ListQueuesResponse.h"
#include "groundwork/sqs/ReceiveMessageResponse.h"
#include "groundwork/sqs/SQS.h"
#include "support/AWSTestPeers.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The client has no send action; the test sends as any other producer would.
void sendMessage(const std::string& queueURL, const std::string& body) {
  // A plain GET to the queue URL without access key or signature. Only the body needs escaping, as
  // it may hold spaces, quotes and braces that would break the query.
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(
      queueURL + "?Action=SendMessage&MessageBody=" + StringExtra::stringByEscapingURLCharacters(body) +
          "&Version=2012-11-05",
      "GET", nullptr);
  auto answer = connection->executeRequest();
  VOG_ASSERT_OK(answer);
  // ASSERT macros return from the enclosing function, so they need a void one, and a failure here
  // ends only this helper and not the test that called it.
  ASSERT_EQ(connection->responseCode(), 200) << std::string(answer->begin(), answer->end());
}

// Gives each test a client aimed at the shared emulation, or skips the test when that peer is not
// running.
class SQSMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::sharedMotoAWSServices() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_aws_services.py did not start");
    host = std::make_unique<test::ScopedAWSHost>(test::motoAWSServicesBaseURL());
  }
  // Set only in SetUp, after sqs below has been constructed, so the client has to look up the host
  // at the time of each request.
  std::unique_ptr<test::ScopedAWSHost> host;
  SQS sqs{"AKIDEXAMPLE", "secret", AWSRegion::usEast1(), true};
};

TEST_F(SQSMotoTest, QueuesAndTheirMessages) {
  auto queue = sqs.createQueueWithName("vog-queue-a");
  ASSERT_TRUE(queue.has_value()) << queue.error().localizedDescription();
  EXPECT_TRUE(queue->ends_with("/vog-queue-a")) << *queue;
  // The create call answers with a URL, but permissions and subscriptions name a queue by its ARN,
  // so the ARN is asked for separately.
  auto arn = sqs.queueArnForQueueURL(*queue);
  ASSERT_TRUE(arn.has_value()) << arn.error().localizedDescription();
  EXPECT_TRUE(arn->starts_with("arn:aws:sqs:") && arn->ends_with(":vog-queue-a")) << *arn;

  auto listed = sqs.queueURLs();
  ASSERT_TRUE(listed.has_value()) << listed.error().localizedDescription();
  EXPECT_NE(std::find(listed->begin(), listed->end(), *queue), listed->end());

  // A topic may be let to send to the queue (the emulation takes the call; the
  // policy text itself is checked against the scripted server below).
  auto set = sqs.setSendMessagePermissionToQueueURL(*queue, *arn, "arn:aws:sns:us-east-1:123456789012:vog-topic");
  ASSERT_TRUE(set.has_value()) << set.error().localizedDescription();

  sendMessage(*queue, "first message");
  // Quotes, braces, a colon and spaces must survive both the URL escaping on the way in and the
  // XML answer on the way out.
  sendMessage(*queue, "second: {\"x\": 1}");

  // Asking for 25 is allowed: the client lowers the count to the ten that one request may carry.
  auto received = sqs.receiveMessagesForQueueURL(*queue, 25);
  ASSERT_TRUE(received.has_value()) << received.error().localizedDescription();
  ASSERT_EQ(received->messages().size(), 2u);
  EXPECT_EQ(received->messages()[0].body(), "first message");
  EXPECT_EQ(received->messages()[1].body(), "second: {\"x\": 1}");
  // Each message remembers the queue URL it was asked from, which deleting it requires along with
  // the receipt handle.
  EXPECT_EQ(received->messages()[0].queueURL(), *queue);
  // The handle is optional, so it is checked before the loop below dereferences it.
  ASSERT_TRUE(received->messages()[0].receiptHandle().has_value());
  EXPECT_NE(received->messages()[0].receiptHandle(), received->messages()[1].receiptHandle());

  for (const auto& message : received->messages())
    VOG_ASSERT_OK(sqs.deleteMessageWithQueueURL(*queue, *message.receiptHandle()));
  auto none = sqs.receiveMessagesForQueueURL(*queue, 10);
  VOG_ASSERT_OK(none);
  EXPECT_TRUE(none->messages().empty());

  VOG_ASSERT_OK(sqs.deleteQueue(*queue));
  auto after = sqs.queueURLs();
  VOG_ASSERT_OK(after);
  EXPECT_EQ(std::find(after->begin(), after->end(), *queue), after->end());
}

TEST(SQSTest, RequestsAskForOneToTenMessagesAndEscapeThePolicy) {
  // The count is clamped to the range 1 to 10: 25 becomes 10, 0 becomes 1, and 3 passes unchanged.
  EXPECT_EQ(SQS::receiveCountForRequestedCount(25), 10u);
  EXPECT_EQ(SQS::receiveCountForRequestedCount(0), 1u);
  EXPECT_EQ(SQS::receiveCountForRequestedCount(3), 3u);

  std::string policy = SQS::sendMessagePolicy("arn:aws:sqs:us-east-1:1:myqueue", "arn:aws:sns:us-east-1:1:t");
  // The last argument turns exceptions off, so a malformed policy gives a discarded value that the
  // next line can report together with the text.
  auto parsed = nlohmann::json::parse(policy, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << policy;
  // The statement id is the part of the queue ARN after its last colon with "-policy" added: an
  // ARN ending in ":myqueue" gives "myqueue-policy".
  EXPECT_EQ(parsed["Statement"][0]["Sid"], "myqueue-policy");
  EXPECT_EQ(parsed["Statement"][0]["Resource"], "arn:aws:sqs:us-east-1:1:myqueue");
  EXPECT_EQ(parsed["Statement"][0]["Condition"]["ArnEquals"]["aws:sourceArn"], "arn:aws:sns:us-east-1:1:t");

  // This single answer has to serve all three calls below. It holds none of the elements they look
  // for, and each call must still succeed: no messages and no queues are not errors.
  auto server = test::AWSFaultServer::start(nlohmann::json::array({{{"status", 200}, {"body", "<R/>"}}}));
  ASSERT_NE(server, nullptr);
  test::ScopedAWSHost host(server->baseURL());
  SQS sqs("AKID", "secret", AWSRegion::usEast1(), false);
  std::string queueURL = server->baseURL() + "/1/myqueue";
  VOG_ASSERT_OK(sqs.receiveMessagesForQueueURL(queueURL, 25));
  VOG_ASSERT_OK(sqs.setSendMessagePermissionToQueueURL(queueURL, "arn:aws:sqs:us-east-1:1:myqueue", "arn:t"));
  VOG_ASSERT_OK(sqs.queueURLs());
  auto requests = server->requests();
  // Checked before indexing; the three paths below follow the order of the calls above.
  ASSERT_EQ(requests.size(), 3u);
  std::string receive = requests[0]["path"], permission = requests[1]["path"], list = requests[2]["path"];
  // Queue actions address the queue URL itself; listing addresses the region endpoint with "/?".
  EXPECT_TRUE(receive.starts_with("/1/myqueue?AWSAccessKeyId=AKID&Action=ReceiveMessage&AttributeName=All"
                                  "&MaxNumberOfMessages=10&SignatureMethod=HmacSHA256"))
      << receive;
  // With a test host the region endpoint gets the path /aws/sqs/, whereas the queue actions above
  // keep the path of the queue URL.
  EXPECT_TRUE(list.starts_with("/aws/sqs/?AWSAccessKeyId=AKID&Action=ListQueues&")) << list;
  // Unescaped, this reads {"Statement": [{"Sid": "myqueue-policy", so quotes, braces, brackets and
  // colons are all percent-escaped, and a space becomes %20 and not a plus sign.
  EXPECT_NE(permission.find("&Attribute.Value=%7B%22Statement%22%3A%20%5B%7B%22Sid%22%3A%20%22myqueue-policy%22%2C"),
            std::string::npos)
      << permission;
}

TEST(SQSTest, EachReceivedMessageHasOnlyItsOwnBodyAndHandle) {
  ReceiveMessageResponse response(
      "https://q/1/a", bytes("<ReceiveMessageResponse><ReceiveMessageResult>"
                             "<Message><ReceiptHandle>h1</ReceiptHandle><Body>one</Body></Message>"
                             "<Message><ReceiptHandle>h2</ReceiptHandle></Message>"
                             "<Message><Body>three</Body></Message>"
                             "</ReceiveMessageResult></ReceiveMessageResponse>"));
  // A Message element counts as a message even when its body or its handle is missing, so three
  // elements give three entries.
  ASSERT_EQ(response.messages().size(), 3u);
  EXPECT_EQ(response.messages()[0], SQSMessage("https://q/1/a", "one", "h1"));
  // A message without a body has none: it does not inherit the one before it.
  EXPECT_EQ(response.messages()[1], SQSMessage("https://q/1/a", std::nullopt, "h2"));
  // The missing handle stays empty too and does not take over h2 from the message before.
  EXPECT_EQ(response.messages()[2], SQSMessage("https://q/1/a", "three", std::nullopt));
}

// "not a url" contains spaces and is dropped by itself: the entry before it and the two after it
// are kept in their order, so four elements give three URLs.
TEST(SQSTest, MalformedQueueURLsAreSkipped) {
  ListQueuesResponse response(bytes("<ListQueuesResponse><ListQueuesResult>"
                                    "<QueueUrl>https://sqs.example/1/a</QueueUrl><QueueUrl>not a url</QueueUrl>"
                                    "<QueueUrl>https://sqs.example/1/b</QueueUrl><QueueUrl>https://sqs.example/1/c</QueueUrl>"
                                    "</ListQueuesResult></ListQueuesResponse>"));
  EXPECT_EQ(response.queueURLs(), (std::vector<std::string>{"https://sqs.example/1/a", "https://sqs.example/1/b",
                                                            "https://sqs.example/1/c"}));
}

}  // namespace
}  // namespace vog
