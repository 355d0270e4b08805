// Throughput of the costs every stored object pays: AES-256-CBC encryption
// under a CryptoKey, decryption when it is read back, and the SHA-1 that names
// the ciphertext, over 5 MB buffers (the size of a pack), each in paired
// rounds beside the bare OpenSSL EVP call into a reused buffer (what
// `openssl speed -evp` measures). The gap is the cost of our wrapper and its
// allocation.
#include <cstdint>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "PairedRounds.h"

#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/shared/Bytes.h"

namespace {

constexpr std::size_t kBufferSize = 5 * 1000 * 1000;

vog::Bytes buffer() {
  vog::Bytes b(kBufferSize);
  std::uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

constexpr int kRounds = 21;

const vog::CryptoKey* benchKey(benchmark::State& state) {
  static const vog::Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  // One derivation for the run, outside the measured rounds.
  static const auto key = vog::CryptoKey::createWithPassword("benchmark password", std::span<const std::uint8_t>(salt));
  if (!key) {
    state.SkipWithError("key derivation failed");
    return nullptr;
  }
  return &*key;
}

// The bare cipher, as `openssl speed` runs it: one context, a reused buffer.
class RawCipher {
 public:
  RawCipher() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~RawCipher() { EVP_CIPHER_CTX_free(ctx_); }
  RawCipher(const RawCipher&) = delete;
  RawCipher& operator=(const RawCipher&) = delete;
  // Encrypts (or decrypts) `in` into `out`, which must hold in.size() + 16
  // bytes; answers the length written.
  int run(bool encrypt, const vog::Bytes& in, vog::Bytes& out) {
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key_, iv_, encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx_, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx_, out.data() + n1, &n2);
    return n1 + n2;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  const unsigned char key_[32] = {1};
  const unsigned char iv_[16] = {2};
};

void BM_AES256CBCEncryptBesideEVP(benchmark::State& state) {
  const vog::CryptoKey* key = benchKey(state);
  if (!key) return;
  const vog::Bytes plain = buffer();
  vog::Bytes out(plain.size() + 16);
  RawCipher raw;
  vogbench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round([&] { benchmark::DoNotOptimize(key->encrypt(plain)); },
                 [&] { benchmark::DoNotOptimize(raw.run(true, plain, out)); });
  }
  rounds.report(state, "evp", static_cast<double>(kBufferSize));
}
BENCHMARK(BM_AES256CBCEncryptBesideEVP)->Unit(benchmark::kMillisecond)->Iterations(kRounds)->UseRealTime();

void BM_AES256CBCDecryptBesideEVP(benchmark::State& state) {
  const vog::CryptoKey* key = benchKey(state);
  if (!key) return;
  const vog::Bytes cipher = *key->encrypt(buffer());
  RawCipher raw;
  vog::Bytes rawCipher(kBufferSize + 16);
  rawCipher.resize(static_cast<std::size_t>(raw.run(true, buffer(), rawCipher)));
  vog::Bytes out(rawCipher.size() + 16);
  vogbench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round([&] { benchmark::DoNotOptimize(key->decrypt(cipher)); },
                 [&] { benchmark::DoNotOptimize(raw.run(false, rawCipher, out)); });
  }
  rounds.report(state, "evp", static_cast<double>(cipher.size()));
}
BENCHMARK(BM_AES256CBCDecryptBesideEVP)->Unit(benchmark::kMillisecond)->Iterations(kRounds)->UseRealTime();

void BM_SHA1BesideEVP(benchmark::State& state) {
  const vog::Bytes data = buffer();
  unsigned char md[20];
  vogbench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round([&] { benchmark::DoNotOptimize(vog::SHA1Hash::hashData(data)); },
                 [&] {
                   EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha1(), nullptr);
                   benchmark::DoNotOptimize(md);
                 });
  }
  rounds.report(state, "evp", static_cast<double>(kBufferSize));
}
BENCHMARK(BM_SHA1BesideEVP)->Unit(benchmark::kMillisecond)->Iterations(kRounds)->UseRealTime();

void BM_KeyDerivation(benchmark::State& state) {
  const vog::Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    auto key = vog::CryptoKey::createWithPassword("benchmark password", std::span<const std::uint8_t>(salt));
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond);

}  // namespace
