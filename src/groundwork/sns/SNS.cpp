/*
 * Turns each topic action into one signed GET request and reads the XML that comes back. An action
 * method formats its parameters with a fresh timestamp, execute has the access key put in front
 * and the URL signed, then sends it, and a response record picks the ARNs out of the body.
 * Parameter names must stay in byte order for the signature, so a new parameter goes in its sorted
 * place, not at the end.
 */
#include "groundwork/sns/SNS.h"

#include <fmt/format.h>

#include "groundwork/aws/AWSQueryRequest.h"
#include "groundwork/aws/AWSQueryURL.h"
#include "groundwork/shared/Try.h"
#include "groundwork/sns/CreateTopicResponse.h"
#include "groundwork/sns/ListTopicsResponse.h"
#include "groundwork/sns/SubscribeResponse.h"

namespace vog {

SNS::SNS(std::string accessKey, std::string_view secretKey, AWSRegion awsRegion, bool retryOnTransientError)
    : accessKey_(std::move(accessKey)),
      sap_(secretKey),
      awsRegion_(std::move(awsRegion)),
      retryOnTransientError_(retryOnTransientError) {}

// "AWSAccessKeyId" can lead because it sorts before "Action": 'W' comes before 'c' in byte order.
// The parameters go in unescaped, since they already hold their "&" and "=" separators.
Result<std::string> SNS::signedURLForParameters(std::string_view parameters) const {
  // Always TLS: the query carries the access key and a replayable signature.
  std::string url = fmt::format("{}/?AWSAccessKeyId={}{}", AWSQueryURL::endpointWithScheme(awsRegion_.snsEndpointWithSSL(true)),
                                AWSQueryURL::escaped(accessKey_), parameters);
  return AWSQueryURL::signedURL(std::move(url), sap_);
}

Result<AWSQueryResponse> SNS::execute(std::string_view parameters) {
  // A failure to sign returns here, before anything is sent.
  VOG_TRY(url, signedURLForParameters(parameters));
  return AWSQueryRequest("GET", std::move(url), retryOnTransientError_).execute();
}

Result<std::string> SNS::createTopic(std::string_view name) {
  std::string timestamp = AWSQueryURL::escaped(AWSQueryURL::timestampForDate(Date::now()));
  VOG_TRY(response, execute(fmt::format("&Action=CreateTopic&Name={}{}&Timestamp={}", AWSQueryURL::escaped(name),
                                        AWSQueryURL::kSignatureParameters, timestamp)));
  CreateTopicResponse record(response.body());
  // A request can succeed and its body still hold no ARN, for instance when the XML is malformed,
  // so this is checked apart from the request's own error.
  if (!record.topicArn()) return fail(errorDomain(), -1, "TopicArn not found in CreateTopic response");
  return *record.topicArn();
}

Result<std::string> SNS::subscribeQueueArn(std::string_view queueArn, std::string_view topicArn) {
  std::string timestamp = AWSQueryURL::escaped(AWSQueryURL::timestampForDate(Date::now()));
  // "Timestamp" stands before "TopicArn" because 'i' sorts before 'o'.
  VOG_TRY(response, execute(fmt::format("&Action=Subscribe&Endpoint={}&Protocol=sqs{}&Timestamp={}&TopicArn={}",
                                        AWSQueryURL::escaped(queueArn), AWSQueryURL::kSignatureParameters, timestamp,
                                        AWSQueryURL::escaped(topicArn))));
  SubscribeResponse record(response.body());
  if (!record.subscriptionArn()) return fail(errorDomain(), -1, "SubscriptionArn not found in Subscribe response");
  return *record.subscriptionArn();
}

Result<std::vector<std::string>> SNS::topicArns() {
  std::string timestamp = AWSQueryURL::escaped(AWSQueryURL::timestampForDate(Date::now()));
  VOG_TRY(response,
          execute(fmt::format("&Action=ListTopics{}&Timestamp={}", AWSQueryURL::kSignatureParameters, timestamp)));
  // The list belongs to a temporary; the returned Result takes its copy before that is gone. An
  // answer without topics, or one that fails to parse, gives success with what was read.
  return ListTopicsResponse(response.body()).topicArns();
}

Result<void> SNS::deleteTopicWithArn(std::string_view topicArn) {
  std::string timestamp = AWSQueryURL::escaped(AWSQueryURL::timestampForDate(Date::now()));
  // The body is not read; success means that execute reported no error.
  VOG_TRYV(execute(fmt::format("&Action=DeleteTopic{}&Timestamp={}&TopicArn={}", AWSQueryURL::kSignatureParameters,
                               timestamp, AWSQueryURL::escaped(topicArn))));
  return {};
}

}  // namespace vog
