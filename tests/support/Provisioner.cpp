/*
 * Each step runs in turn and hands back the first error, so a failed set-up leaves the earlier
 * steps in place. The two prepare methods chain the secret, the encryption password and the salt,
 * but leave writeTargetRecord and createFolder to the caller. The members share one target and one
 * computer UUID, which name the keychain item, the salt and the folder configurations alike.
 */
#include "support/Provisioner.h"

#include <unistd.h>

#include <filesystem>

#include "destinations/TargetFactory.h"
#include "destinations/UUIDShape.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/s3/S3Service.h"
#include "repository/VogSalt.h"

namespace vog::test {

namespace {
// Set-up is not stopped by anyone: a damaged answer or a transient failure
// is tried again within the request's and the damaged read's own bounds,
// as the main application's set-up does.
class SetUpDelegate final : public TargetConnectionDelegate {
 public:
  bool targetConnectionShouldRetryOnTransientError(Error&) override { return true; }
};
}  // namespace

Result<std::string> Provisioner::writeTargetRecord() const {
  // The UUID becomes a file name below, so its shape is checked before anything touches the disk.
  if (auto ok = UUIDShape::check(target_.targetUUID(), "destination UUID", "ProvisionerErrorDomain"); !ok)
    return fail(ok.error());
  const std::string dir = TargetFactory::targetsDir();
  std::error_code ec;
  // A folder that already exists is no error here, so the record can be written again.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(unixError(ec.value(), "mkdir " + dir, "mkdir"));
  const std::string path = dir + "/" + target_.targetUUID() + ".target";
  if (auto ok = target_.toPlist().writeXMLToFile(path, ::getuid(), ::getgid()); !ok) return fail(ok.error());
  return path;
}

Result<void> Provisioner::storeTargetSecret(std::string_view secret) const { return target_.setSecret(secret, {}); }

Result<void> Provisioner::storeEncryptionPassword(std::string_view password) const {
  return AppKeychain::shared().setEncryptionKeyInKeychain(
      std::string(password), Bucket::encryptionPasswordNameForTarget(target_), computerUUID_, {});
}

Result<void> Provisioner::prepareDestination(std::string_view secret, std::string_view password) const {
  if (auto ok = storeTargetSecret(secret); !ok) return fail(ok.error());
  if (auto ok = storeEncryptionPassword(password); !ok) return fail(ok.error());
  if (auto ok = ensureSalt(); !ok) return fail(ok.error());
  return {};
}

Result<void> Provisioner::prepareS3Destination(const std::string& s3Bucket, std::string_view secret,
                                               std::string_view password) const {
  // The secret goes first because the bucket request two steps on needs it, and the bucket must
  // exist before ensureSalt can store anything in it.
  if (auto ok = storeTargetSecret(secret); !ok) return fail(ok.error());
  auto s3 = target_.s3();
  if (!s3) return fail(s3.error());
  if (auto ok = (*s3)->createS3Bucket(s3Bucket, std::nullopt, nullptr); !ok) return fail(ok.error());
  if (auto ok = storeEncryptionPassword(password); !ok) return fail(ok.error());
  if (auto ok = ensureSalt(); !ok) return fail(ok.error());
  return {};
}

Result<Bytes> Provisioner::ensureSalt() const {
  VogSalt salt(target_, computerUUID_);
  SetUpDelegate delegate;
  auto existing = salt.saltFromTargetWithTargetConnectionDelegate(&delegate);
  if (existing) return existing;
  // Only a clear "not found" leads to a new salt. After any other error one may well exist, and
  // making another could replace it.
  if (existing.error().code() != ErrorCode::NotFound) return existing;
  return salt.createSaltWithTargetConnectionDelegate(&delegate);
}

Result<Bucket> Provisioner::createFolder(const FolderSpec& spec, std::string_view password) const {
  if (!Bucket::isAbsoluteNormalisedPath(spec.localPath))
    return fail("ProvisionerErrorDomain", -1, "folder path must be absolute and normalised: " + spec.localPath);
  const std::string uuid = spec.bucketUUID.value_or(StringExtra::stringWithRandomUUID());
  // The name is what follows the last slash: "/home/ann/docs" gives "docs". For the root folder
  // "/" nothing follows, so the name is empty and becomes "/" below.
  std::string name = spec.bucketName.value_or(spec.localPath.substr(spec.localPath.rfind('/') + 1));
  if (name.empty()) name = "/";
  Bucket bucket(target_, uuid, name, computerUUID_, spec.localPath, std::nullopt, spec.storageType,
                spec.ignoredRelativePaths, BucketExcludeSet(spec.excludes), {}, std::nullopt, std::nullopt,
                std::nullopt, false);
  // Through the pipe form's reader, so the stored configuration is exactly
  // what a load gives back (ignored paths sorted and deduplicated).
  auto plist = DictNode::dictNodeWithXMLData(bucket.toXMLData());
  if (!plist) return fail(plist.error());
  // The bucket read back is the one both saved and returned, so a caller compares against what is
  // stored and not against its own spec.
  auto normalised = Bucket::createWithTarget(target_, *plist);
  if (!normalised) return normalised;
  if (auto saved = normalised->saveWithEncryptionPassword(password, nullptr); !saved) return fail(saved.error());
  return normalised;
}

}  // namespace vog::test
