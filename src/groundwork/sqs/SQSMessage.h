// One message received from an SQS queue: the queue it came from, its body and
// the receipt handle that deletes it. A message the answer gave no body (or no
// handle) has none. An immutable value; safe to copy between threads.
#pragma once
#include <optional>
#include <string>

namespace vog {

class SQSMessage {
 public:
  SQSMessage(std::string queueURL, std::optional<std::string> body, std::optional<std::string> receiptHandle)
      : queueURL_(std::move(queueURL)), body_(std::move(body)), receiptHandle_(std::move(receiptHandle)) {}

  const std::string& queueURL() const { return queueURL_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::optional<std::string>& receiptHandle() const { return receiptHandle_; }

  bool operator==(const SQSMessage&) const = default;

 private:
  std::string queueURL_;
  std::optional<std::string> body_;
  std::optional<std::string> receiptHandle_;
};

}  // namespace vog
