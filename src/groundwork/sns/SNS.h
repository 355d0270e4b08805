// A small client of the Amazon Simple Notification Service over the AWS query
// protocol: creates, lists and deletes topics and subscribes an SQS queue to a
// topic. Requests go to the region's SNS endpoint over https (or to the test
// host of AWS_HOST), signed with signature version 2. The fields never change
// after creation and the client holds no lock; each call blocks its thread for
// its request, retries included.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/aws/AWSQueryResponse.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/aws/SignatureV2Provider.h"
#include "groundwork/shared/Error.h"

namespace vog {

class SNS {
 public:
  static constexpr std::string_view errorDomain() { return "SNSErrorDomain"; }

  SNS(std::string accessKey, std::string_view secretKey, AWSRegion awsRegion, bool retryOnTransientError);

  // The topic ARN; -1 "TopicArn not found in CreateTopic response" when the answer lacks it.
  [[nodiscard]] Result<std::string> createTopic(std::string_view name);
  // The subscription ARN; -1 "SubscriptionArn not found in Subscribe response".
  [[nodiscard]] Result<std::string> subscribeQueueArn(std::string_view queueArn, std::string_view topicArn);
  // The first page of the account's topics, possibly empty.
  [[nodiscard]] Result<std::vector<std::string>> topicArns();
  [[nodiscard]] Result<void> deleteTopicWithArn(std::string_view topicArn);

  // The signed URL of one action; `parameters` follow the access key, in byte
  // order of their names, values already escaped, each beginning with "&".
  [[nodiscard]] Result<std::string> signedURLForParameters(std::string_view parameters) const;

 private:
  Result<AWSQueryResponse> execute(std::string_view parameters);

  std::string accessKey_;
  SignatureV2Provider sap_;
  AWSRegion awsRegion_;
  bool retryOnTransientError_;
};

}  // namespace vog
