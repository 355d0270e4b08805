// Hands out the keychain of this platform: a new SecretServiceKeychain per
// call, owned by the caller. Tests of code above the keychain may install a
// maker of their own (for example one returning InMemoryKeychain copies that
// share a store). Safe to call from any thread.
#pragma once
#include <functional>
#include <memory>

#include "groundwork/keychain/Keychain.h"

namespace vog {

class KeychainFactory {
 public:
  using Maker = std::function<std::unique_ptr<Keychain>()>;

  static std::unique_ptr<Keychain> keychain();

  // Replaces what keychain() makes; an empty maker restores the default.
  static void setKeychainMakerForTesting(Maker maker);
};

}  // namespace vog
