// A small client of the Amazon Simple Queue Service over the AWS query
// protocol: creates, lists and deletes queues, reads a queue's ARN, lets an SNS
// topic send to a queue, and receives and deletes messages. Queue creation and
// listing go to the region's SQS endpoint over https (or to the test host of
// AWS_HOST); the other actions go to the queue URL itself. The fields never
// change after creation and the client holds no lock; each call blocks its
// thread for its request, retries included.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/aws/AWSQueryResponse.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/aws/SignatureV2Provider.h"
#include "groundwork/shared/Error.h"
#include "groundwork/sqs/ReceiveMessageResponse.h"

namespace vog {

class SQS {
 public:
  static constexpr std::string_view errorDomain() { return "SQSErrorDomain"; }
  // What one ReceiveMessage may ask for: the service refuses anything outside 1 to 10.
  static constexpr std::uint64_t kMinimumReceiveCount = 1;
  static constexpr std::uint64_t kMaximumReceiveCount = 10;

  SQS(std::string accessKey, std::string_view secretKey, AWSRegion awsRegion, bool retryOnTransientError);

  // -1 "QueueURL not found in CreateQueue response" when the answer lacks it.
  [[nodiscard]] Result<std::string> createQueueWithName(std::string_view name);
  // -1 "QueueArn not found in GetQueueAttributes response".
  [[nodiscard]] Result<std::string> queueArnForQueueURL(std::string_view queueURL);
  // Sets the queue's policy so that `sourceArn` (an SNS topic) may send to it.
  [[nodiscard]] Result<void> setSendMessagePermissionToQueueURL(std::string_view queueURL, std::string_view queueArn,
                                                                std::string_view sourceArn);
  // Asks for maxMessages held within 1 to 10.
  [[nodiscard]] Result<ReceiveMessageResponse> receiveMessagesForQueueURL(std::string_view queueURL,
                                                                          std::uint64_t maxMessages);
  [[nodiscard]] Result<void> deleteMessageWithQueueURL(std::string_view queueURL, std::string_view receiptHandle);
  // The first page of the account's queue URLs, possibly empty.
  [[nodiscard]] Result<std::vector<std::string>> queueURLs();
  [[nodiscard]] Result<void> deleteQueue(std::string_view queueURL);

  // The JSON policy that lets sourceArn send to the queue.
  static std::string sendMessagePolicy(std::string_view queueArn, std::string_view sourceArn);
  static std::uint64_t receiveCountForRequestedCount(std::uint64_t requested);

  // The signed URL: `base` is the region endpoint + "/" or a queue URL;
  // `parameters` follow the access key, each beginning with "&".
  [[nodiscard]] Result<std::string> signedURL(std::string_view base, std::string_view parameters) const;

 private:
  Result<AWSQueryResponse> execute(std::string_view base, std::string_view parameters);
  std::string regionBase() const;

  std::string accessKey_;
  SignatureV2Provider sap_;
  AWSRegion awsRegion_;
  bool retryOnTransientError_;
};

}  // namespace vog
