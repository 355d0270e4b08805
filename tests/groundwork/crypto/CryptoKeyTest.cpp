// CryptoKey against independent peers: a hand-built oracle of the
// derivations, python3 hashlib.pbkdf2_hmac with a python EVP_BytesToKey loop,
// and `openssl enc` in both directions.
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CCCryptoKeyOracle.h"
#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Eight bytes, the one salt length the key class takes: RefusedArguments shows 7 and 9 being
// turned away.
const Bytes kSalt = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Most tests get their key here. Leaving the salt out means kSalt; a caller that wants an unsalted
// key has to pass std::nullopt itself, which then reaches createWithPassword as nullopt and not as
// an empty span.
CryptoKey stretched(const std::string& password, const std::optional<Bytes>& salt = kSalt) {
  auto key = salt ? CryptoKey::createWithPassword(password, std::span<const std::uint8_t>(*salt))
                  : CryptoKey::createWithPassword(password, std::nullopt);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so work only
  // in void functions.
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().description());
  return std::move(*key);
}

// captureLog is a free function with nothing captured, so the lines it receives have to land in a
// global. A test clears the list before installing the sink, otherwise lines from an earlier
// capture would count as its own.
std::vector<std::string> gLogLines;
std::mutex gLogLock;
// Takes the lock for each line, so lines logged from several threads can't corrupt the vector.
void captureLog(const std::string& line) {
  std::lock_guard lock(gLogLock);
  gLogLines.push_back(line);
}

TEST(CryptoKeyTest, CiphertextLengthsAndRoundTrips) {
  const CryptoKey key = stretched("correct horse");
  // PKCS#7 adds 1 to 16 bytes, so a plaintext that already fills its blocks grows by a whole one:
  // 15 gives 16, but 16 gives 32, and 100000 (6250 blocks) gives 100016. Empty input is the
  // exception: it stays empty instead of becoming one block of padding.
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
      {0, 0}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {100000, 100016}};
  for (const auto& [plainSize, cipherSize] : sizes) {
    const Bytes plain = test::noiseBytes(plainSize, static_cast<unsigned>(plainSize), 17);
    auto c = key.encrypt(plain);
    VOG_ASSERT_OK(c);
    EXPECT_EQ(c->size(), cipherSize) << plainSize;
    auto p = key.decrypt(*c);
    VOG_ASSERT_OK(p);
    EXPECT_EQ(*p, plain);
  }
}

// The IV is derived together with the key, not drawn at random, so password and salt fix the
// ciphertext completely. Two keys built separately must therefore give equal bytes for the same
// chunk.
TEST(CryptoKeyTest, EncryptionIsDeterministicPerPasswordAndSalt) {
  const Bytes plain = bytesFromString("the same chunk twice");
  const Bytes a = *stretched("pw").encrypt(plain);
  const Bytes b = *stretched("pw").encrypt(plain);
  EXPECT_EQ(a, b);
  const Bytes otherSalt = {8, 7, 6, 5, 4, 3, 2, 1};
  // Changing only the salt, or only the case of one password letter, must change the ciphertext.
  EXPECT_NE(*stretched("pw", otherSalt).encrypt(plain), a);
  EXPECT_NE(*stretched("pW").encrypt(plain), a);

  // A missing salt warns, works, and differs from every salted key.
  gLogLines.clear();
  // The level and the sink are process-wide, so the old level is kept and both are put back right
  // after the derivation, before an assertion can end the test and leave them changed for later
  // ones.
  const auto oldLevel = currentLogLevel();
  setLogLevel(LOG_LEVEL_WARN);
  setLogSinkForTesting(captureLog);
  const CryptoKey unsalted = stretched("pw", std::nullopt);
  setLogSinkForTesting(nullptr);
  setLogLevel(static_cast<std::uint32_t>(oldLevel));
  bool warned = false;
  // Other lines may be logged at this level too, so each captured line is searched for the phrase
  // rather than expecting exactly one line.
  for (const auto& l : gLogLines) warned = warned || l.find("NULL salt value for CryptoKey") != std::string::npos;
  EXPECT_TRUE(warned);
  const Bytes u = *unsalted.encrypt(plain);
  EXPECT_NE(u, a);
  EXPECT_EQ(*unsalted.decrypt(u), plain);
}

// Pins code and text of each refusal: -1 for a salt of the wrong length, -2 for an empty password.
// With both faults at once the password wins, so swapping the two checks in the key class would
// break the fourth case.
TEST(CryptoKeyTest, RefusedArguments) {
  struct Case {
    std::string name;
    Result<CryptoKey> key;
    std::int64_t code;
    std::string description;
  };
  // Length first, then fill value: seven and nine bytes of 1, one either side of the accepted 8.
  const Bytes seven(7, 1), nine(9, 1);
  std::vector<Case> cases;
  cases.push_back({"7-byte salt", CryptoKey::createWithPassword("pw", std::span<const std::uint8_t>(seven)), -1,
                   "salt must be 8 bytes or nil"});
  cases.push_back({"9-byte salt", CryptoKey::createWithPassword("pw", std::span<const std::uint8_t>(nine)), -1,
                   "salt must be 8 bytes or nil"});
  cases.push_back({"empty password", CryptoKey::createWithPassword("", std::span<const std::uint8_t>(kSalt)), -2,
                   "missing encryption password"});
  cases.push_back({"empty password, short salt", CryptoKey::createWithPassword("", std::span<const std::uint8_t>(seven)),
                   -2, "missing encryption password"});
  cases.push_back({"empty legacy password", CryptoKey::createLegacyWithPassword(""), -2, "missing encryption password"});
  for (const auto& c : cases) {
    // ASSERT, since error() may only be read when the result holds no key.
    ASSERT_FALSE(c.key.has_value()) << c.name;
    EXPECT_TRUE(c.key.error().isErrorWithDomain("CryptoKeyErrorDomain", static_cast<std::int32_t>(c.code))) << c.name;
    EXPECT_EQ(c.key.error().description(), c.description) << c.name;
  }
}

// CBC carries no authentication tag, so a wrong key shows up only when the padding of the last
// block fails to check out. Random bytes pass that check about once in 256 tries; password, salt
// and plaintext are fixed here, so the outcome is the same on every run.
TEST(CryptoKeyTest, DecryptionFailures) {
  const CryptoKey key = stretched("right password");
  const Bytes plain = bytesFromString("some object bytes of a backup");
  // The plaintext has 29 bytes, so it is padded with three to a 32-byte ciphertext.
  const Bytes cipher = *key.encrypt(plain);

  auto wrong = stretched("wrong password").decrypt(cipher);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().isErrorWithDomain("CryptoKeyErrorDomain", -1));
  EXPECT_EQ(wrong.error().description(), "EVP_DecryptFinal: bad decrypt");

  // The same password under the legacy derivation (MD5, one round, no salt) gives another key, so
  // the two kinds of key can't read each other's data.
  auto legacy = CryptoKey::createLegacyWithPassword("right password");
  VOG_ASSERT_OK(legacy);
  auto crossed = legacy->decrypt(cipher);
  ASSERT_FALSE(crossed.has_value());
  EXPECT_TRUE(crossed.error().description().starts_with("EVP_DecryptFinal: ")) << crossed.error().description();

  // Leaves 31 bytes, no multiple of 16. The length is reported before any padding is looked at,
  // hence a different message from the wrong-password case.
  Bytes truncated(cipher.begin(), cipher.end() - 1);
  auto bad = key.decrypt(truncated);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().description(), "EVP_DecryptFinal: wrong final block length");

  // The key stays usable after a failure, and empty decrypts to empty.
  EXPECT_EQ(*key.decrypt(cipher), plain);
  // Empty input mirrors encryption, where empty plaintext gives empty ciphertext; run through the
  // cipher's final step it would be an error.
  EXPECT_EQ(*key.decrypt(Bytes{}), Bytes{});
}

TEST(CryptoKeyTest, LegacyKeyOnlyDecrypts) {
  auto legacy = CryptoKey::createLegacyWithPassword("old password");
  VOG_ASSERT_OK(legacy);
  EXPECT_TRUE(legacy->isLegacy());
  // The empty plaintext is tried as well, because the shortcut that turns empty into empty must
  // not come before the refusal to encrypt.
  for (const Bytes& plain : {Bytes{}, bytesFromString("x")}) {
    auto c = legacy->encrypt(plain);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().isErrorWithDomain("CryptoKeyErrorDomain", -1));
  }
  EXPECT_EQ(*legacy->decrypt(Bytes{}), Bytes{});
}

// Key and IV are not compared directly but through ciphertext: the first CBC block depends on
// both, so equal output for the same plaintext means that both agree.
TEST(CryptoKeyTest, StretchedKeyMatchesTheHandBuiltDerivation) {
  struct Case {
    std::string password;
    std::optional<Bytes> salt;
  };
  // The accented password is split before its "d" because a \x escape swallows every hex digit
  // that follows, and \xB8d would be one oversized character. Eight zero bytes and no salt at all
  // are separate cases, since the derivation must tell them apart.
  const std::vector<Case> cases = {
      {"pw", kSalt},
      {"a much longer passphrase with spaces and \xC3\xBC\xC3\xB1\xC3\xAF\xC3\xA7\xC3\xB8" "d\xC3\xA9", kSalt},
      {"x", Bytes(8, 0)},
      {"pw", std::nullopt},
  };
  for (const auto& c : cases) {
    // PBKDF2 yields three 20-byte blocks cut to 48 bytes. Those feed the SHA-1 stage, which again
    // needs three 20-byte digests to cover 48 bytes: 32 for the key and 16 for the IV.
    const test::KeyAndIV oracle = test::stretchedKeyOracle(c.password, c.salt);
    const CryptoKey key = stretched(c.password, c.salt);
    // One padded block, a full block plus a block of padding, and 63 blocks (1000 bytes padded to
    // 1008).
    for (std::size_t size : {1u, 16u, 1000u}) {
      const Bytes plain = test::noiseBytes(size, 1, 17);
      EXPECT_EQ(*key.encrypt(plain), test::aes256CBC(true, oracle, plain)) << c.password << " " << size;
    }
  }
}

// A process keeps the keys it derived, by a digest of password and salt: a
// key derived again, after others and after the kept ones were let go, is
// still the one its own password and salt give. The cases differ only where
// a careless digest would join them: the password's end against the salt's
// start, no salt against eight zero bytes, a zero byte inside the password.
TEST(CryptoKeyTest, KeysDerivedAgainAreTheirOwnPasswordAndSalts) {
  struct Case {
    std::string password;
    std::optional<Bytes> salt;
  };
  // The password with the zero byte is built with an explicit length, as the constructor from a
  // plain literal would stop at the zero and leave just "p".
  std::vector<Case> cases = {
      {"pw", std::nullopt},
      {"pw", Bytes(8, 0)},
      {std::string("p\0w", 3), Bytes(8, 0)},
      {"ab", Bytes{'c', 0, 0, 0, 0, 0, 0, 0}},
      {"abc", Bytes(8, 0)},
  };
  // More than a process keeps at once.
  for (int i = 0; i < 20; ++i) cases.push_back({"password " + std::to_string(i), kSalt});
  const Bytes plain = test::noiseBytes(16, 1, 17);
  std::vector<Bytes> expected;
  // Expected values come from the oracle, not from a first pass through CryptoKey, so a key mixed
  // up on first use is caught too.
  for (const auto& c : cases)
    expected.push_back(test::aes256CBC(true, test::stretchedKeyOracle(c.password, c.salt), plain));
  // All 25 ciphertexts must differ. If two were equal, handing out one case's key for the other
  // would go unnoticed below.
  std::set<Bytes> distinct(expected.begin(), expected.end());
  ASSERT_EQ(distinct.size(), cases.size());
  // The order runs 0 to 24, then 24 to 0, then 0 to 5, 56 derivations in all. Case 24 and case 0
  // are each asked for twice in a row, where a kept key can be reused, while the first pass and
  // the way back put up to 48 other derivations between two uses of a case.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < cases.size(); ++i) order.push_back(i);
  // The condition tests i before lowering it, so the body sees 24 down to 0 and the unsigned index
  // never wraps inside it.
  for (std::size_t i = cases.size(); i-- > 0;) order.push_back(i);
  for (std::size_t i = 0; i < 6; ++i) order.push_back(i);
  for (std::size_t i : order) {
    EXPECT_EQ(*stretched(cases[i].password, cases[i].salt).encrypt(plain), expected[i]) << "case " << i;
  }
}

// Key and IV as python3 computes them: hashlib.pbkdf2_hmac, then an
// EVP_BytesToKey loop with SHA-1 and 1000 rounds.
test::KeyAndIV pythonStretchedKey(const std::string& password, const Bytes& salt) {
  test::ScratchDir dir;
  // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
  // and closed before python opens it.
  std::ofstream(dir / "derive.py") <<
      "import hashlib,sys\n"
      "pw=bytes.fromhex(sys.argv[1]); salt=bytes.fromhex(sys.argv[2])\n"
      "data=hashlib.pbkdf2_hmac('sha1',pw,salt,1000,48)\n"
      "m=b''; d=b''\n"
      "while len(m)<48:\n"
      "  d=hashlib.sha1(d+data+salt).digest()\n"
      "  for _ in range(999): d=hashlib.sha1(d).digest()\n"
      "  m+=d\n"
      "print(m[:32].hex(), m[32:48].hex())\n";
  int status = -1;
  // Password and salt travel as hex, which keeps spaces and multi-byte characters away from the
  // shell without quoting. Neither may be empty: an empty hex word would vanish from the command
  // line and shift sys.argv.
  const std::string out = test::runCommand("/usr/bin/python3 " + test::shellQuoted((dir / "derive.py").string()) + " " +
                                               StringExtra::hexStringWithData(bytesFromString(password)) + " " +
                                               StringExtra::hexStringWithData(salt),
                                           &status);
  EXPECT_EQ(status, 0);
  std::istringstream words(out);
  std::string key, iv;
  words >> key >> iv;
  return {*StringExtra::hexStringToData(key), *StringExtra::hexStringToData(iv)};
}

// The reference key comes from python and the reference cipher from openssl, so neither half of
// the check leans on the hand-built oracle.
TEST(CryptoKeyTest, StretchedKeyAgainstPythonAndOpensslBothWays) {
  test::ScratchDir dir;
  const std::string password = "pass phrase \xE2\x82\xAC";
  const test::KeyAndIV k = pythonStretchedKey(password, kSalt);
  // Stops here if the script printed nothing usable, before a short key reaches the openssl
  // command line.
  ASSERT_EQ(k.key.size(), 32u);
  ASSERT_EQ(k.iv.size(), 16u);
  const CryptoKey key = stretched(password);
  // With -K and -iv openssl derives nothing and writes no salt header, so its output file is bare
  // ciphertext and can be compared byte for byte.
  const std::string opensslArgs =
      " -K " + StringExtra::hexStringWithData(k.key) + " -iv " + StringExtra::hexStringWithData(k.iv);
  // The cipher works in 64 KiB pieces: sizes at, across and well past one.
  for (std::size_t size : {1u, 15u, 16u, 17u, 65536u, 65537u, 65552u, 200003u}) {
    // 65552 is one piece plus one cipher block, and 200003 is three pieces plus 3395 bytes, so the
    // last piece is partial and not block-aligned.
    const Bytes plain = test::noiseBytes(size, 9, 17);
    test::writeFile(dir / "plain", plain);
    int status = -1;
    test::runCommand("openssl enc -aes-256-cbc -e" + opensslArgs + " -in " +
                         test::shellQuoted((dir / "plain").string()) + " -out " +
                         test::shellQuoted((dir / "theirs").string()),
                     &status);
    ASSERT_EQ(status, 0);
    const Bytes theirs = test::readBytes(dir / "theirs");
    const Bytes ours = *key.encrypt(plain);
    EXPECT_EQ(ours, theirs) << size;
    EXPECT_EQ(*key.decrypt(theirs), plain) << size;

    // The other direction: openssl has to accept our padding and give the plaintext back.
    test::writeFile(dir / "ours", ours);
    test::runCommand("openssl enc -aes-256-cbc -d" + opensslArgs + " -in " +
                         test::shellQuoted((dir / "ours").string()) + " -out " +
                         test::shellQuoted((dir / "back").string()),
                     &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(test::readBytes(dir / "back"), plain) << size;
  }
}

TEST(CryptoKeyTest, LegacyKeyReadsWhatOpensslWrote) {
  test::ScratchDir dir;
  struct Case {
    std::string password;
    std::size_t size;
  };
  // The passwords bring a space, an ampersand, both kinds of quote and UTF-8; the sizes cover a
  // single byte, an exact block, a length past 4 KiB and one byte short of two blocks.
  const std::vector<Case> cases = {{"old password", 1}, {"p", 16}, {"with space & quote'\"", 4097},
                                   {"\xC3\xA4\xC3\xB6\xC3\xBC", 31}};
  for (const auto& c : cases) {
    const Bytes plain = test::noiseBytes(c.size, 5, 17);
    test::writeFile(dir / "plain", plain);
    // Going through a file spares the password any shell quoting. It is written without a line
    // end; openssl takes the first line as the password.
    std::ofstream(dir / "pass", std::ios::binary) << c.password;
    // MD5 without salt, and without -pbkdf2 or -iter, makes openssl use one round of its older
    // derivation, the same one the legacy key repeats.
    const std::string common = " -aes-256-cbc -md md5 -nosalt -pass file:" + test::shellQuoted((dir / "pass").string());
    int status = -1;
    test::runCommand("openssl enc -e" + common + " -in " + test::shellQuoted((dir / "plain").string()) + " -out " +
                         test::shellQuoted((dir / "cipher").string()),
                     &status);
    ASSERT_EQ(status, 0);
    auto legacy = CryptoKey::createLegacyWithPassword(c.password);
    VOG_ASSERT_OK(legacy);
    auto p = legacy->decrypt(test::readBytes(dir / "cipher"));
    ASSERT_TRUE(p.has_value()) << c.password << ": " << p.error().description();
    EXPECT_EQ(*p, plain) << c.password;

    // openssl's own view of the derivation agrees with the hand-built one,
    // and data openssl encrypts under the oracle's key decrypts with ours.
    const std::string printed = test::runCommand("openssl enc -P" + common, &status);
    ASSERT_EQ(status, 0);
    // Three 16-byte MD5 digests make up the 48 bytes: the first two are the key, the third is the
    // IV.
    const test::KeyAndIV oracle = test::legacyKeyOracle(c.password);
    std::string upperKey = StringExtra::hexStringWithData(oracle.key),
                upperIV = StringExtra::hexStringWithData(oracle.iv);
    // openssl prints its hex in capitals while hexStringWithData gives small letters, so the
    // oracle's text is raised before the search.
    for (auto* s : {&upperKey, &upperIV})
      for (auto& ch : *s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(printed.find("key=" + upperKey), std::string::npos) << printed;
    EXPECT_NE(printed.find("iv =" + upperIV), std::string::npos) << printed;
    EXPECT_EQ(*legacy->decrypt(test::aes256CBC(true, oracle, plain)), plain);

    // Unlike in DecryptionFailures, both outcomes are allowed: garbage passes the padding check
    // now and then, and decryption then succeeds with wrong bytes. What must hold is that the real
    // plaintext never comes out.
    auto wrong = CryptoKey::createLegacyWithPassword(c.password + "!")->decrypt(test::readBytes(dir / "cipher"));
    if (!wrong) {
      EXPECT_TRUE(wrong.error().description().starts_with("EVP_DecryptFinal: "));
    } else {
      EXPECT_NE(*wrong, plain);
    }
  }
}

TEST(CryptoKeyTest, KeysFromManyThreadsAtOnceAgree) {
  const Bytes plain = test::noiseBytes(1000, 1, 17);
  const Bytes expected = test::aes256CBC(true, test::stretchedKeyOracle("threads", kSalt), plain);
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them. That is why no lock is needed.
  std::vector<Bytes> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto key = CryptoKey::createWithPassword("threads", std::span<const std::uint8_t>(kSalt));
      // A failure leaves the element empty, so it surfaces in the comparison after the join and no
      // assertion has to run inside a thread.
      if (key) results[i] = key->encrypt(plain).value_or(Bytes{});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);

  // One key shared by several threads.
  const CryptoKey shared = stretched("threads");
  std::vector<Bytes> sharedResults(8);
  // The joined thread objects are still in the vector and can't be joined again, so they are
  // dropped before it is reused.
  threads.clear();
  for (std::size_t i = 0; i < sharedResults.size(); ++i) {
    threads.emplace_back([&, i] {
      auto c = shared.encrypt(plain);
      // The ciphertext is stored only after it also decrypted correctly in the same thread, so one
      // comparison below covers both directions.
      if (c && shared.decrypt(*c).value_or(Bytes{}) == plain) sharedResults[i] = *c;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : sharedResults) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace vog
