// The process-wide store of the secrets that belong to no destination record:
// the encryption password of one computer's backups at one destination, and
// the password of the e-mail account that sends reports. It fixes their
// keychain labels and accounts and reads them from a table in memory first,
// then from the keychain. Safe to use from every thread: the memory table is
// locked, and each keychain read uses a keychain object of its own.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/shared/Error.h"

namespace vog {

inline constexpr std::string_view kAppKeychainErrorDomain = "AppKeychainErrorDomain";

class AppKeychain {
 public:
  // The one store of the process, made on first use and never destroyed.
  static AppKeychain& shared();

  // A store of its own over the keychains that makeKeychain gives (tests);
  // the shared store uses KeychainFactory.
  explicit AppKeychain(KeychainFactory::Maker makeKeychain);
  AppKeychain(const AppKeychain&) = delete;
  AppKeychain& operator=(const AppKeychain&) = delete;

  static std::string errorDomain() { return std::string(kAppKeychainErrorDomain); }

  // "Vog Encryption:<destination name>:<computer UUID>"; the account is the computer UUID.
  static std::string encryptionPasswordLabelForS3BucketName(const std::string& s3BucketName,
                                                            const std::string& computerUUID);

  // s3BucketName is the last path component of the destination's endpoint.
  // A secret that is not stored is code -2 in "AppKeychainErrorDomain"; other
  // keychain failures come back unchanged.
  [[nodiscard]] Result<std::string> encryptionPasswordForS3BucketName(const std::string& s3BucketName,
                                                                      const std::string& computerUUID);
  void setEncryptionKeyInMemory(const std::string& encryptionKey, const std::string& s3BucketName,
                                const std::string& computerUUID);
  [[nodiscard]] Result<void> setEncryptionKeyInKeychain(const std::string& encryptionKey,
                                                        const std::string& s3BucketName,
                                                        const std::string& computerUUID,
                                                        const std::vector<std::string>& trustedAppPaths);

  [[nodiscard]] Result<std::string> emailPassword();
  // An empty password removes the item (a missing item counts as removed).
  [[nodiscard]] Result<void> setEmailPassword(const std::string& password,
                                              const std::vector<std::string>& trustedAppPaths);

 private:
  KeychainFactory::Maker makeKeychain_;
  std::mutex encryptionKeysLock_;
  std::map<std::string, std::string> encryptionKeysByLabel_;  // guarded by encryptionKeysLock_
};

}  // namespace vog
