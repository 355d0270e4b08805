/*
 * Holds the settings of one destination, moves them in and out of a plist or a binary stream, and
 * turns them into a working connection. The destination type is not read from either form: the
 * constructor derives it from the endpoint, and newConnection(), s3() and the display name all
 * branch on it. Secret and passphrase stay out of both forms and live in the keychain under the
 * target's UUID. Connection makers registered at run time are process-wide, guarded by a mutex,
 * and are asked before the built-in classes.
 */
#include "destinations/Target.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "destinations/S3TargetConnection.h"
#include "destinations/dropbox/DropboxTargetConnection.h"
#include "destinations/gcs/GCSTargetConnection.h"
#include "destinations/googledrive/GoogleDriveTargetConnection.h"
#include "destinations/onedrive/OneDriveTargetConnection.h"
#include "destinations/UUIDShape.h"
#include "destinations/amazondrive/AmazonDriveTargetConnection.h"
#include "destinations/sftp/SFTPTargetConnection.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DoubleIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/s3/S3AuthorizationProviderFactory.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

// The raw path of an absolute URL's text: from the end of the authority up to
// a query or fragment. Empty when there is none.
std::pair<std::size_t, std::size_t> rawPathRange(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return {0, 0};
  std::size_t start = text.find_first_of("/?#", sep + 3);
  if (start == std::string_view::npos || text[start] != '/') return {0, 0};
  std::size_t end = text.find_first_of("?#", start);
  if (end == std::string_view::npos) end = text.size();
  return {start, end};
}

Result<EndpointURL> endpointFromText(const std::optional<std::string>& text, bool mendDoubleSlash) {
  if (!text) return fail(Target::errorDomain(), -1, "target has no endpoint");
  std::string str = *text;
  if (mendDoubleSlash) {
    // Older writers produced "scheme://host//bucket": drop the extra slash so
    // the path names the bucket. A path of just "//" stays as it is.
    auto [start, end] = rawPathRange(str);
    if (end > start + 2 && str.compare(start, 2, "//") == 0) str.erase(start, 1);
  }
  auto endpoint = EndpointURL::createWithString(str);
  if (!endpoint) return fail(Target::errorDomain(), -1, fmt::format("invalid target endpoint '{}'", *text));
  return endpoint;
}

// Returns the item's bytes unchanged as a string, with no check of their encoding. A keychain
// error passes through with its own code, which secret() relies on to recognise a missing item.
Result<std::string> readItem(std::string_view label, const std::string& account) {
  VOG_TRY(item, KeychainFactory::keychain()->existingItemWithLabel(std::string(label), account));
  const Bytes& bytes = item.passwordData();
  return std::string(bytes.begin(), bytes.end());
}

// Any item with the same label and account is removed first; that result is ignored because on a
// first store there is nothing to remove. The order matters: removing after the write would take
// away the new value.
Result<void> storeItem(std::string_view label, const std::string& account, std::string_view secret,
                       const std::vector<std::string>& trustedAppPaths) {
  auto keychain = KeychainFactory::keychain();
  (void)keychain->destroyItemForLabel(std::string(label), account);
  Bytes data(secret.begin(), secret.end());
  VOG_TRYV(keychain->createOrUpdateItemWithLabel(std::string(label), account, data, trustedAppPaths));
  return {};
}

// The mutex guards both the map and the testing maker, so hold it for every read or write of
// either.
struct ConnectionMakers {
  std::mutex mutex;
  std::map<std::int32_t, Target::ConnectionMaker> byType;
  Target::ConnectionMaker forTesting;
};
ConnectionMakers& connectionMakers() {
  // Allocated once and never freed, so the registry can still be used while other static objects
  // are being destroyed. The language makes the first initialisation thread-safe.
  static auto* makers = new ConnectionMakers();
  return *makers;
}

std::string_view providerName(std::int32_t type) {
  switch (type) {
    case kTargetSFTP: return "SFTP";
    case kTargetGoogleCloudStorage: return "Google Cloud Storage";
    case kTargetGoogleDrive: return "Google Drive";
    case kTargetDropbox: return "Dropbox";
    case kTargetOneDrive: return "OneDrive";
    case kTargetAmazonDrive: return "Amazon Drive";
    default: return "S3";
  }
}

}  // namespace

// The type is computed from the member endpoint_, since the parameter has been moved from by then.
// This needs endpoint_ to be declared before targetType_ in the class.
Target::Target(std::string targetUUID, EndpointURL endpoint, TargetSchedule targetSchedule, bool useRRS)
    : targetUUID_(std::move(targetUUID)),
      endpoint_(std::move(endpoint)),
      targetSchedule_(targetSchedule),
      useRRS_(useRRS),
      targetType_(targetTypeForEndpoint(endpoint_)) {}

Result<Target> Target::createWithPlist(const DictNode& plist) {
  std::string uuid = plist.stringValueForKey("uuid").value_or("");
  VOG_TRYV(UUIDShape::check(uuid, "target UUID", errorDomain()));
  // Only the plist form asks for the double slash to be mended; the stream form takes its endpoint
  // text as it stands.
  VOG_TRY(endpoint, endpointFromText(plist.stringValueForKey("endpointDescription"), true));
  const DictNode* schedule = plist.dictNodeForKey("targetSchedule");
  Target target(std::move(uuid), std::move(endpoint),
                schedule ? TargetSchedule::createWithPlist(*schedule) : TargetSchedule(),
                plist.booleanValueForKey("useRRS"));
  target.budgetEnabled_ = plist.booleanValueForKey("budgetEnabled");
  target.budgetDollars_ = plist.doubleValueForKey("budgetDollars");
  target.budgetGB_ = static_cast<std::uint32_t>(plist.longlongValueForKey("budgetGB"));
  return target;
}

// The fields carry no tags, so this order must match writeTo() exactly. The whole record is read
// before anything is checked, so a bad UUID or endpoint is reported with the stream already past
// the record.
Result<Target> Target::createWithBufferedInputStream(BufferedInputStream& is) {
  VOG_TRY(uuid, StringIO::read(is));
  VOG_TRY(endpointText, StringIO::read(is));
  VOG_TRY(schedule, TargetSchedule::createWithBufferedInputStream(is));
  VOG_TRY(budgetEnabled, BooleanIO::read(is));
  VOG_TRY(budgetDollars, DoubleIO::read(is));
  VOG_TRY(useRRS, BooleanIO::read(is));
  VOG_TRY(budgetGB, IntegerIO::readUInt32(is));

  std::string uuidText = uuid.value_or("");
  VOG_TRYV(UUIDShape::check(uuidText, "target UUID", errorDomain()));
  VOG_TRY(endpoint, endpointFromText(endpointText, false));
  Target target(std::move(uuidText), std::move(endpoint), schedule, useRRS);
  target.budgetEnabled_ = budgetEnabled;
  target.budgetDollars_ = budgetDollars;
  target.budgetGB_ = budgetGB;
  return target;
}

DictNode Target::toPlist() const {
  DictNode d;
  // The same text for each kind of destination; createWithPlist() does not read it and works the
  // type out from the endpoint instead.
  d.putString("s3", "targetType");
  d.putString(targetUUID_, "uuid");
  d.putString(endpoint_.absoluteString(), "endpointDescription");
  d.put(std::make_unique<DictNode>(targetSchedule_.toPlist()), "targetSchedule");
  d.putBoolean(budgetEnabled_, "budgetEnabled");
  d.putDouble(budgetDollars_, "budgetDollars");
  d.putBoolean(useRRS_, "useRRS");
  d.putLongLong(budgetGB_, "budgetGB");
  return d;
}

// The order is the format: a field moved or added here needs the same change in
// createWithBufferedInputStream(), or each later field is read from the wrong bytes.
Result<void> Target::writeTo(BufferedOutputStream& os) const {
  VOG_TRYV(StringIO::write(std::string_view(targetUUID_), os));
  VOG_TRYV(StringIO::write(std::string_view(endpoint_.absoluteString()), os));
  VOG_TRYV(targetSchedule_.writeTo(os));
  VOG_TRYV(BooleanIO::write(budgetEnabled_, os));
  VOG_TRYV(DoubleIO::write(budgetDollars_, os));
  VOG_TRYV(BooleanIO::write(useRRS_, os));
  return IntegerIO::writeUInt32(budgetGB_, os);
}

// Schemes that name a provider decide first, whatever the host. Other endpoints are tried as an
// AWS region, then against the known hosts, and what remains is taken as S3-compatible. Google
// Cloud Storage is reached in two ways, by its own scheme and by its interoperable host, and both
// give the same type.
std::int32_t Target::targetTypeForEndpoint(const EndpointURL& endpoint) {
  const std::string& scheme = endpoint.scheme();
  if (scheme == "sftp") return kTargetSFTP;
  if (scheme == "googledrive") return kTargetGoogleDrive;
  if (scheme == "googlecloudstorage") return kTargetGoogleCloudStorage;
  if (scheme == "dropbox") return kTargetDropbox;
  if (scheme == "onedrive") return kTargetOneDrive;
  if (scheme == "amazondrive") return kTargetAmazonDrive;
  if (AWSRegion::regionWithS3Endpoint(endpoint.absoluteString())) return kTargetAWS;
  const std::string& host = endpoint.host();
  if (host == kGreenQloudHost) return kTargetGreenQloud;
  if (host == kDreamObjectsHost) return kTargetDreamObjects;
  if (host == kGoogleCloudStorageInteropHost) return kTargetGoogleCloudStorage;
  return kTargetS3Compatible;
}

std::string Target::endpointDisplayName() const {
  switch (targetType_) {
    case kTargetSFTP: return endpoint_.host();
    case kTargetGoogleDrive: return "Google Drive Storage";
    case kTargetGoogleCloudStorage: return "Google Cloud Storage";
    case kTargetDropbox: return "Dropbox";
    case kTargetOneDrive: return "OneDrive";
    case kTargetAmazonDrive: return "Amazon Cloud Drive";
    case kTargetAWS: {
      // Only the type is kept, not the region, so the region is looked up again here.
      auto region = AWSRegion::regionWithS3Endpoint(endpoint_.absoluteString());
      return region ? "AWS " + region->shortDisplayName() : "Amazon";
    }
    case kTargetGreenQloud: return "GreenQloud";
    case kTargetDreamObjects: return "DreamObjects";
    default: return endpoint_.host();
  }
}

// Host and path only, as in "host:/bucket". Endpoints that differ just in scheme, user or port
// read the same, so this is no key.
std::string Target::description() const { return fmt::format("{}:{}", endpoint_.host(), endpoint_.path()); }

Result<std::string> Target::secret() const {
  // Only a missing item gets the target's own error code, which lets callers tell it from other
  // keychain failures; those are returned as they came. passphrase() makes no such distinction.
  auto secret = readItem(kSecretLabel, targetUUID_);
  if (!secret && secret.error().code() == ErrorCode::NotFound)
    return fail(errorDomain(), ErrorCode::SecretMissing,
                fmt::format("Secret key not found in keychain for target {} ({})", targetUUID_,
                            endpoint_.absoluteString()));
  return secret;
}

Result<std::string> Target::passphrase() const { return readItem(kPassphraseLabel, targetUUID_); }

Result<void> Target::setSecret(std::string_view secret, const std::vector<std::string>& trustedAppPaths) const {
  // The secret and the passphrase share the target's UUID as account, so the label alone keeps
  // them apart.
  return storeItem(kSecretLabel, targetUUID_, secret, trustedAppPaths);
}

Result<void> Target::setPassphrase(std::string_view passphrase, const std::vector<std::string>& trustedAppPaths) const {
  return storeItem(kPassphraseLabel, targetUUID_, passphrase, trustedAppPaths);
}

Result<void> Target::deleteSecret() const {
  return KeychainFactory::keychain()->destroyItemForLabel(std::string(kSecretLabel), targetUUID_);
}

Result<void> Target::deletePassphrase() const {
  return KeychainFactory::keychain()->destroyItemForLabel(std::string(kPassphraseLabel), targetUUID_);
}

Result<std::unique_ptr<TargetConnection>> Target::newConnection() const {
  // The maker is copied under the lock and called after it is released. A maker may therefore
  // register others without deadlocking on this non-recursive mutex, and replacing it meanwhile
  // does not destroy the copy in use.
  ConnectionMaker maker;
  {
    ConnectionMakers& makers = connectionMakers();
    std::lock_guard lock(makers.mutex);
    // The testing maker wins over a maker registered for the type, and either wins over the
    // built-in classes below.
    if (makers.forTesting) {
      maker = makers.forTesting;
    } else if (auto it = makers.byType.find(targetType_); it != makers.byType.end()) {
      maker = it->second;
    }
  }
  if (maker) return maker(*this);
  switch (targetType_) {
    case kTargetAWS:
    case kTargetGreenQloud:
    case kTargetDreamObjects:
    case kTargetS3Compatible:
      return std::unique_ptr<TargetConnection>(std::make_unique<S3TargetConnection>(*this));
    case kTargetAmazonDrive:
      return std::unique_ptr<TargetConnection>(std::make_unique<AmazonDriveTargetConnection>(*this));
    case kTargetGoogleCloudStorage:
      // Both endpoint forms (the OAuth API and the S3-interoperable host) are
      // reached through the Cloud Storage connection; s3() still serves the
      // interoperable host's lifecycle calls.
      return std::unique_ptr<TargetConnection>(std::make_unique<GCSTargetConnection>(*this));
    case kTargetGoogleDrive:
      return std::unique_ptr<TargetConnection>(std::make_unique<GoogleDriveTargetConnection>(*this));
    case kTargetDropbox:
      return std::unique_ptr<TargetConnection>(std::make_unique<DropboxTargetConnection>(*this));
    case kTargetOneDrive:
      return std::unique_ptr<TargetConnection>(std::make_unique<OneDriveTargetConnection>(*this));
    case kTargetSFTP:
      return std::unique_ptr<TargetConnection>(std::make_unique<SFTPTargetConnection>(*this));
    default:
      break;
  }
  return fail(errorDomain(), -1,
              fmt::format("{} destinations are not supported by this build (destination {})",
                          providerName(targetType_), targetUUID_));
}

std::string Target::s3ServiceURL() const {
  std::string port = endpoint_.port() != 0 ? fmt::format(":{}", endpoint_.port()) : std::string();
  return fmt::format("{}://{}{}", endpoint_.scheme(), endpoint_.host(), port);
}

Result<std::unique_ptr<S3Service>> Target::s3() const {
  // Types without an S3 service are turned away before the keychain is touched. Google Cloud
  // Storage passes under both of its endpoint forms.
  switch (targetType_) {
    case kTargetSFTP:
    case kTargetGoogleDrive:
    case kTargetDropbox:
    case kTargetOneDrive:
    case kTargetAmazonDrive:
      return fail(errorDomain(), -1,
                  fmt::format("cannot create S3Service for endpoint {}",
                              HTTPRedaction::redactedURL(endpoint_.absoluteString())));
    default:
      break;
  }
  VOG_TRY(secretKey, secret());
  // The endpoint's user part serves as the access key, "" when there is none. The secret is read
  // anew on each call, so a changed one takes effect with the next service made.
  auto sap = S3AuthorizationProviderFactory::shared().providerForEndpoint(endpoint_.absoluteString(),
                                                                          endpoint_.user().value_or(""), secretKey);
  return std::make_unique<S3Service>(std::move(sap), s3ServiceURL(), false);
}

void Target::setConnectionMaker(std::int32_t targetType, ConnectionMaker maker) {
  ConnectionMakers& makers = connectionMakers();
  std::lock_guard lock(makers.mutex);
  // An empty maker removes the entry, and newConnection() returns to the built-in class for that
  // type.
  if (maker)
    makers.byType[targetType] = std::move(maker);
  else
    makers.byType.erase(targetType);
}

void Target::setConnectionMakerForTesting(ConnectionMaker maker) {
  ConnectionMakers& makers = connectionMakers();
  std::lock_guard lock(makers.mutex);
  // Passing an empty maker ends the override, and the makers registered by type count again.
  makers.forTesting = std::move(maker);
}

bool Target::operator==(const Target& other) const {
  if (this == &other) return true;
  // Equality covers just what toPlist() writes, so a new setting must be added there to count. The
  // type needs no comparison of its own because it follows from the endpoint; keychain items are
  // not compared.
  return toPlist().isEqualToDictNode(other.toPlist());
}

}  // namespace vog
