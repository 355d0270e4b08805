// Throughput of the two costs every stored object pays: AES-256-CBC
// encryption under a CryptoKey and the SHA-1 that names the ciphertext, over
// 5 MB buffers (the size of a pack). Compare with `openssl speed -evp
// aes-256-cbc` and `openssl speed -evp sha1` on the same machine.
#include <cstdint>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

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

void BM_AES256CBCEncrypt(benchmark::State& state) {
  const vog::Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  // One derivation per job, outside the measured loop.
  const auto key = vog::CryptoKey::createWithPassword("benchmark password", std::span<const std::uint8_t>(salt));
  if (!key) {
    state.SkipWithError("key derivation failed");
    return;
  }
  const vog::Bytes plain = buffer();
  for (auto _ : state) {
    auto cipher = key->encrypt(plain);
    benchmark::DoNotOptimize(cipher);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBufferSize));
}
BENCHMARK(BM_AES256CBCEncrypt)->Unit(benchmark::kMillisecond);

void BM_AES256CBCDecrypt(benchmark::State& state) {
  const vog::Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto key = vog::CryptoKey::createWithPassword("benchmark password", std::span<const std::uint8_t>(salt));
  if (!key) {
    state.SkipWithError("key derivation failed");
    return;
  }
  const vog::Bytes cipher = *key->encrypt(buffer());
  for (auto _ : state) {
    auto plain = key->decrypt(cipher);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(cipher.size()));
}
BENCHMARK(BM_AES256CBCDecrypt)->Unit(benchmark::kMillisecond);

// The library alone, into a reused buffer: what `openssl speed` measures. The
// gap to BM_AES256CBCEncrypt is the cost of our wrapper and its allocation.
void BM_RawEVPEncrypt(benchmark::State& state) {
  const vog::Bytes plain = buffer();
  vog::Bytes out(plain.size() + 16);
  const unsigned char key[32] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBufferSize));
}
BENCHMARK(BM_RawEVPEncrypt)->Unit(benchmark::kMillisecond);

void BM_RawEVPSHA1(benchmark::State& state) {
  const vog::Bytes data = buffer();
  unsigned char md[20];
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBufferSize));
}
BENCHMARK(BM_RawEVPSHA1)->Unit(benchmark::kMillisecond);

void BM_SHA1(benchmark::State& state) {
  const vog::Bytes data = buffer();
  for (auto _ : state) {
    auto hex = vog::SHA1Hash::hashData(data);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBufferSize));
}
BENCHMARK(BM_SHA1)->Unit(benchmark::kMillisecond);

void BM_KeyDerivation(benchmark::State& state) {
  const vog::Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    auto key = vog::CryptoKey::createWithPassword("benchmark password", std::span<const std::uint8_t>(salt));
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond);

}  // namespace
