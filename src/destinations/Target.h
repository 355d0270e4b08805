// One configured backup destination: its UUID, the endpoint URL that names
// provider, account, server and folder, its schedule, its storage budget and
// a reduced-redundancy flag, with the destination type (0 to 9) derived from
// the endpoint once, when the record is made. Kept as an XML property list in
// the destinations folder and carried in a binary form inside the helper's
// job records. Secrets are never in the record: they are keychain items keyed
// by the UUID. A value: made on one thread, then only read; copies may be
// handed between threads. The connection-maker table is guarded by a lock.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/EndpointURL.h"
#include "destinations/TargetSchedule.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/Error.h"

namespace vog {

class BufferedInputStream;
class BufferedOutputStream;
class S3Service;
class TargetConnection;

// Destination types, derived from the endpoint.
enum TargetType : std::int32_t {
  kTargetAWS = 0,
  kTargetSFTP = 1,
  kTargetGreenQloud = 2,
  kTargetDreamObjects = 3,
  kTargetGoogleCloudStorage = 4,
  kTargetS3Compatible = 5,
  kTargetGoogleDrive = 6,
  kTargetDropbox = 7,
  kTargetOneDrive = 8,
  kTargetAmazonDrive = 9,
};

class Target {
 public:
  static constexpr std::string_view errorDomain() { return "TargetErrorDomain"; }
  // Hosts of the S3-compatible services with types of their own.
  static constexpr std::string_view kGreenQloudHost = "s.greenqloud.com";
  static constexpr std::string_view kDreamObjectsHost = "objects.dreamhost.com";
  static constexpr std::string_view kGoogleCloudStorageInteropHost = "storage.googleapis.com";
  // Keychain labels; the account is the destination's UUID.
  static constexpr std::string_view kSecretLabel = "Vog Target";
  static constexpr std::string_view kPassphraseLabel = "Vog Passphrase";

  // A record from values; the budget is off. The UUID is not checked here:
  // readers check it, and so does the registry before naming a file by it.
  Target(std::string targetUUID, EndpointURL endpoint, TargetSchedule targetSchedule, bool useRRS);

  // The XML property-list form. A missing or invalid "endpointDescription"
  // and a "uuid" that is not UUID-shaped fail with code -1. An endpoint path
  // that begins with "//" and is longer than two characters loses its first
  // slash. Missing keys read as 0, NO or no string.
  [[nodiscard]] static Result<Target> createWithPlist(const DictNode& plist);
  // The binary form; fails at the first field that cannot be read, and with
  // code -1 for a missing or invalid endpoint or a malformed UUID.
  [[nodiscard]] static Result<Target> createWithBufferedInputStream(BufferedInputStream& is);

  // Keys "targetType" (always "s3"), "uuid", "endpointDescription",
  // "targetSchedule", "budgetEnabled", "budgetDollars", "useRRS", "budgetGB".
  DictNode toPlist() const;
  // Stops at the first field that fails.
  [[nodiscard]] Result<void> writeTo(BufferedOutputStream& os) const;

  const std::string& targetUUID() const { return targetUUID_; }
  const EndpointURL& endpoint() const { return endpoint_; }
  const TargetSchedule& targetSchedule() const { return targetSchedule_; }
  bool budgetEnabled() const { return budgetEnabled_; }
  double budgetDollars() const { return budgetDollars_; }
  std::uint32_t budgetGB() const { return budgetGB_; }
  bool useRRS() const { return useRRS_; }
  std::int32_t targetType() const { return targetType_; }

  void setTargetSchedule(TargetSchedule schedule) { targetSchedule_ = schedule; }
  void setBudgetEnabled(bool value) { budgetEnabled_ = value; }
  void setBudgetDollars(double value) { budgetDollars_ = value; }
  void setBudgetGB(std::uint32_t value) { budgetGB_ = value; }
  void setUseRRS(bool value) { useRRS_ = value; }
  // Replaces the endpoint; the type stays what it was.
  void setEndpoint(EndpointURL endpoint) { endpoint_ = std::move(endpoint); }

  static std::int32_t targetTypeForEndpoint(const EndpointURL& endpoint);
  std::string endpointDisplayName() const;
  // false only for Amazon Drive.
  bool hasReliableObjectList() const { return targetType_ != kTargetAmazonDrive; }
  // "<host>:<path>" of the endpoint.
  std::string description() const;

  // The "Vog Target" secret (for the S3 family the secret access key). A
  // missing item is code -25 "Secret key not found in keychain for target {}
  // ({})"; other keychain errors pass unchanged.
  [[nodiscard]] Result<std::string> secret() const;
  // The "Vog Passphrase" secret; a missing item is the keychain's -2.
  [[nodiscard]] Result<std::string> passphrase() const;
  // Destroy the item (ignoring the result), then create it.
  [[nodiscard]] Result<void> setSecret(std::string_view secret, const std::vector<std::string>& trustedAppPaths) const;
  [[nodiscard]] Result<void> setPassphrase(std::string_view passphrase,
                                           const std::vector<std::string>& trustedAppPaths) const;
  [[nodiscard]] Result<void> deleteSecret() const;
  [[nodiscard]] Result<void> deletePassphrase() const;

  // A new connection of the provider class for this destination's type,
  // owned by the caller; nothing remote happens. Types whose provider has not
  // registered a maker fail with code -1.
  [[nodiscard]] Result<std::unique_ptr<TargetConnection>> newConnection() const;
  // A new S3 service for destinations of the S3 family (types 0, 2 to 5);
  // other types fail with -1 "cannot create S3Service for endpoint {}".
  [[nodiscard]] Result<std::unique_ptr<S3Service>> s3() const;
  // "scheme://host[:port]" of the endpoint, the address an S3 service talks to.
  std::string s3ServiceURL() const;

  // How the provider libraries plug in their connection classes (at program
  // start): a maker per destination type. The S3 family's is built in.
  using ConnectionMaker = std::function<Result<std::unique_ptr<TargetConnection>>(const Target&)>;
  static void setConnectionMaker(std::int32_t targetType, ConnectionMaker maker);
  // Tests: when set, every newConnection() call goes to this maker; an empty
  // maker restores the table.
  static void setConnectionMakerForTesting(ConnectionMaker maker);

  // Every stored field counts (the two plist forms are compared); the type does not.
  bool operator==(const Target& other) const;
  std::size_t hash() const { return std::hash<std::string>{}(targetUUID_); }

 private:
  std::string targetUUID_;
  EndpointURL endpoint_;
  TargetSchedule targetSchedule_;
  bool budgetEnabled_ = false;
  double budgetDollars_ = 0;
  std::uint32_t budgetGB_ = 0;
  bool useRRS_ = false;
  std::int32_t targetType_ = kTargetS3Compatible;
};

}  // namespace vog
