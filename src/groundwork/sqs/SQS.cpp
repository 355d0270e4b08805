/*
 * Sends queue actions as signed GET requests and reads their XML answers. Creating and listing
 * queues go to the region's endpoint, while actions on one queue go to that queue's own URL; both
 * pass through execute, which signs and sends. Small response records extract the values, and a
 * missing URL or ARN becomes an error with code -1. Parameter names are written in byte order, as
 * the signature needs, which puts "Timestamp" and "Version" last.
 */
#include "groundwork/sqs/SQS.h"

#include <algorithm>

#include <fmt/format.h>

#include "groundwork/aws/AWSQueryRequest.h"
#include "groundwork/aws/AWSQueryURL.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/sqs/CreateQueueResponse.h"
#include "groundwork/sqs/GetQueueAttributesResponse.h"
#include "groundwork/sqs/ListQueuesResponse.h"

namespace vog {

namespace {
// Already escaped, so callers insert it as it is; a second escaping would turn each '%' into
// "%25".
std::string timestamp() { return AWSQueryURL::escaped(AWSQueryURL::timestampForDate(Date::now())); }
}  // namespace

SQS::SQS(std::string accessKey, std::string_view secretKey, AWSRegion awsRegion, bool retryOnTransientError)
    : accessKey_(std::move(accessKey)),
      sap_(secretKey),
      awsRegion_(std::move(awsRegion)),
      retryOnTransientError_(retryOnTransientError) {}

std::string SQS::regionBase() const {
  // Always TLS: the query carries the access key and a replayable signature.
  return AWSQueryURL::endpointWithScheme(awsRegion_.sqsEndpointWithSSL(true)) + "/";
}

// Appends "?" itself, so the base must not carry a query. A queue URL goes in unchanged, with the
// path that names the queue.
Result<std::string> SQS::signedURL(std::string_view base, std::string_view parameters) const {
  std::string url = fmt::format("{}?AWSAccessKeyId={}{}", base, AWSQueryURL::escaped(accessKey_), parameters);
  return AWSQueryURL::signedURL(std::move(url), sap_);
}

Result<AWSQueryResponse> SQS::execute(std::string_view base, std::string_view parameters) {
  // Signing comes once and first; if it fails, its error returns and no request is made.
  VOG_TRY(url, signedURL(base, parameters));
  return AWSQueryRequest("GET", std::move(url), retryOnTransientError_).execute();
}

Result<std::string> SQS::createQueueWithName(std::string_view name) {
  VOG_TRY(response, execute(regionBase(),
                            fmt::format("&Action=CreateQueue&QueueName={}{}&Timestamp={}&Version=2011-10-01",
                                        AWSQueryURL::escaped(name), AWSQueryURL::kSignatureParameters, timestamp())));
  CreateQueueResponse record(response.body());
  // CreateQueueResponse also gives none when the text is not a valid URL, so this error covers
  // that case too.
  if (!record.queueURL()) return fail(errorDomain(), -1, "QueueURL not found in CreateQueue response");
  return *record.queueURL();
}

Result<std::string> SQS::queueArnForQueueURL(std::string_view queueURL) {
  // "Action" sorts before "AttributeName.1" since 'c' comes before 't'. Asking for this one
  // attribute keeps the answer to a single pair.
  VOG_TRY(response, execute(queueURL, fmt::format("&Action=GetQueueAttributes&AttributeName.1=QueueArn{}&Timestamp={}"
                                                  "&Version=2009-02-01",
                                                  AWSQueryURL::kSignatureParameters, timestamp())));
  GetQueueAttributesResponse record(response.body());
  if (!record.queueArn()) return fail(errorDomain(), -1, "QueueArn not found in GetQueueAttributes response");
  return *record.queueArn();
}

// Builds the JSON policy that lets the source, such as a topic, send to the queue.
std::string SQS::sendMessagePolicy(std::string_view queueArn, std::string_view sourceArn) {
  std::string_view queueName = queueArn;
  // The queue's name is the part after the last colon: "arn:aws:sqs:us-east-1:123456789012:jobs"
  // gives the Sid "jobs-policy". Without a colon the whole text is used.
  if (std::size_t colon = queueArn.rfind(':'); colon != std::string_view::npos) queueName = queueArn.substr(colon + 1);
  // In a fmt string "{{" and "}}" stand for single braces, leaving three real placeholders. The
  // principal "*" names everyone, and the ArnEquals condition narrows that to messages coming from
  // sourceArn; without it anyone could send.
  return fmt::format(
      "{{\"Statement\": [{{\"Sid\": \"{}-policy\", \"Effect\": \"Allow\", \"Principal\": {{\"AWS\": \"*\"}}, "
      "\"Action\": \"sqs:SendMessage\", \"Resource\": \"{}\", \"Condition\": {{ \"ArnEquals\": {{ "
      "\"aws:sourceArn\": \"{}\" }} }} }}]}}",
      queueName, queueArn, sourceArn);
}

Result<void> SQS::setSendMessagePermissionToQueueURL(std::string_view queueURL, std::string_view queueArn,
                                                     std::string_view sourceArn) {
  std::string policy = sendMessagePolicy(queueArn, sourceArn);
  LogDebug("policy = {}", policy);
  // Sets the queue's whole Policy attribute, so statements of an earlier policy are replaced, not
  // merged. The JSON is full of quotes, braces and spaces and has to be escaped to fit in the
  // query.
  VOG_TRYV(
      execute(queueURL, fmt::format("&Action=SetQueueAttributes&Attribute.Name=Policy&Attribute.Value={}"
                                    "{}&Timestamp={}&Version=2009-02-01",
                                    AWSQueryURL::escaped(policy), AWSQueryURL::kSignatureParameters, timestamp())));
  return {};
}

std::uint64_t SQS::receiveCountForRequestedCount(std::uint64_t requested) {
  // Counts outside the range are moved to the nearer limit instead of being refused, so a caller
  // may get fewer messages than it asked for.
  return std::clamp(requested, kMinimumReceiveCount, kMaximumReceiveCount);
}

Result<ReceiveMessageResponse> SQS::receiveMessagesForQueueURL(std::string_view queueURL, std::uint64_t maxMessages) {
  VOG_TRY(response, execute(queueURL, fmt::format("&Action=ReceiveMessage&AttributeName=All&MaxNumberOfMessages={}{}"
                                                  "&Timestamp={}&Version=2009-02-01",
                                                  receiveCountForRequestedCount(maxMessages),
                                                  AWSQueryURL::kSignatureParameters, timestamp())));
  // The URL is copied into a string of its own, so the answer can outlive the caller's view. No
  // messages is a success with an empty list.
  return ReceiveMessageResponse(std::string(queueURL), response.body());
}

Result<void> SQS::deleteMessageWithQueueURL(std::string_view queueURL, std::string_view receiptHandle) {
  // The handle is the one that came with the received message, not a message id. The answer's body
  // is not read.
  VOG_TRYV(execute(queueURL,
                   fmt::format("&Action=DeleteMessage&ReceiptHandle={}{}&Timestamp={}"
                               "&Version=2009-02-01",
                               AWSQueryURL::escaped(receiptHandle), AWSQueryURL::kSignatureParameters, timestamp())));
  return {};
}

Result<std::vector<std::string>> SQS::queueURLs() {
  VOG_TRY(response, execute(regionBase(), fmt::format("&Action=ListQueues{}&Timestamp={}&Version=2011-10-01",
                                                      AWSQueryURL::kSignatureParameters, timestamp())));
  // Returns a copy of the temporary's list. Entries that are no URL were left out with a log line,
  // so a short or empty list is no error here.
  return ListQueuesResponse(response.body()).queueURLs();
}

Result<void> SQS::deleteQueue(std::string_view queueURL) {
  // Addressed to the queue's own URL, which is what selects the queue; no parameter names it.
  VOG_TRYV(execute(queueURL, fmt::format("&Action=DeleteQueue{}&Timestamp={}&Version=2009-02-01",
                                         AWSQueryURL::kSignatureParameters, timestamp())));
  return {};
}

}  // namespace vog
