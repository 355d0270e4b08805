/*
 * Chooses between an installed test maker and the Secret Service keychain, under one mutex that
 * guards the maker.
 */
#include "groundwork/keychain/KeychainFactory.h"

#include <mutex>

#include "groundwork/keychain/SecretServiceKeychain.h"

namespace vog {

namespace {
std::mutex gMakerMutex;
KeychainFactory::Maker& testMaker() {
  static auto* maker = new KeychainFactory::Maker();  // never destroyed
  return *maker;
}
}  // namespace

std::unique_ptr<Keychain> KeychainFactory::keychain() {
  {
    std::lock_guard lock(gMakerMutex);
    // The maker runs with the mutex held, so it must not call back into this factory.
    if (testMaker()) return testMaker()();
  }
  return std::make_unique<SecretServiceKeychain>();
}

void KeychainFactory::setKeychainMakerForTesting(Maker maker) {
  std::lock_guard lock(gMakerMutex);
  testMaker() = std::move(maker);
}

}  // namespace vog
