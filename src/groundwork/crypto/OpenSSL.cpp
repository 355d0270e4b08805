/*
 * Initialises libcrypto under a process-wide lock and turns the calling thread's queued OpenSSL
 * errors into one line of text.
 */
#include "groundwork/crypto/OpenSSL.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <mutex>

#include "groundwork/shared/Log.h"

namespace vog {

namespace {
std::mutex gInitLock;  // "OpenSSL initialisation lock"
bool gInitialized = false;
}  // namespace

Result<void> OpenSSL::initializeSSL() {
  // Held through the whole initialisation, so a second caller waits and then finds the flag
  // already settled.
  std::lock_guard lock(gInitLock);
  if (gInitialized) return {};
  const std::uint64_t opts = OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                             OPENSSL_INIT_ADD_ALL_DIGESTS;
  if (OPENSSL_init_crypto(opts, nullptr) != 1) {
    return fail(errorDomain(), -1, "OPENSSL_init_crypto: " + errorMessage());
  }
  gInitialized = true;
  return {};
}

std::string OpenSSL::errorMessage() {
  std::string text;
  // Each call removes the oldest entry and gives 0 once the queue is empty, which ends the loop.
  while (unsigned long code = ERR_get_error()) {
    if (currentLogLevel() >= LOG_LEVEL_TRACE) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      LogTrace("OpenSSL error: {}", buf);
    }
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    // A code without a known reason string is shown in hex instead.
    text += reason ? reason : fmt::format("error {:#x}", code);
  }
  return text.empty() ? "(no error)" : text;
}

}  // namespace vog
