// Digests and Base64 against the published vectors (FIPS 180, RFC 4231,
// RFC 1321, RFC 4648, RFC 2202) and against python3's hashlib and sha1sum.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/shared/Base64.h"
#include "groundwork/crypto/HMACSHA1.h"
#include "groundwork/crypto/HMACSHA256.h"
#include "groundwork/crypto/MD5Hash.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/crypto/SHA256Hash.h"
#include "groundwork/shared/StringExtra.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Lets key and digest vectors stay in the hex form they are published in where the code under test
// works on raw bytes.
Bytes hex(std::string_view h) { return StringExtra::hexStringToData(h).value(); }

TEST(SHA1HashTest, FIPS180Vectors) {
  struct Case {
    std::string message;
    std::string digest;
  };
  // The lengths aim at SHA-1's padding, which adds one byte and an 8-byte length. The 56-byte
  // message no longer fits that into its 64-byte block and needs a second one; a million bytes are
  // exactly 15625 blocks, so the padding gets a block of its own.
  const std::vector<Case> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    // SHA1Hash returns the digest as lowercase hex text, so it is compared without conversion,
    // unlike the raw 32 bytes of SHA256Hash below.
    auto h = SHA1Hash::hashData(c.message);
    VOG_ASSERT_OK(h) << c.message.size();
    EXPECT_EQ(*h, c.digest) << "length " << c.message.size();
  }
}

TEST(SHA256HashTest, FIPS180Vectors) {
  struct Case {
    std::string message;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The pointer-and-length form is checked against the vector, and the Bytes form further down
    // against this result, so both entry points are tied to the published value.
    auto h = SHA256Hash::hashBytes(c.message.data(), c.message.size());
    VOG_ASSERT_OK(h);
    ASSERT_EQ(h->size(), 32u);
    EXPECT_EQ(StringExtra::hexStringWithData(*h), c.digest) << "length " << c.message.size();
    EXPECT_EQ(*SHA256Hash::hashData(bytesFromString(c.message)), *h);
  }
}

TEST(HMACSHA256Test, RFC4231Vectors) {
  struct Case {
    std::string name;
    Bytes key;
    Bytes data;
    std::string mac;  // full 32 bytes; case 5 is truncated in the RFC and left out
  };
  // A key shorter than the 64-byte block is padded with zeros, as in cases 1 to 4 with 20, 4, 20
  // and 25 bytes. The 131-byte keys of cases 6 and 7 are longer than a block and must be hashed
  // down to 32 bytes first; case 7 adds data longer than a block.
  const std::vector<Case> cases = {
      {"1", Bytes(20, 0x0b), bytesFromString("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", bytesFromString("Jefe"), bytesFromString("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", Bytes(131, 0xaa), bytesFromString("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Bytes(131, 0xaa),
       bytesFromString("This is a test using a larger than block-size key and a larger than block-size data. The key "
                       "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    auto mac = HMACSHA256::digestForKey(c.key, c.data);
    VOG_ASSERT_OK(mac) << c.name;
    ASSERT_EQ(mac->size(), 32u);
    EXPECT_EQ(StringExtra::hexStringWithData(*mac), c.mac) << "RFC 4231 case " << c.name;
  }
}

// An empty key is valid for HMAC: it is padded to a whole block of zeros. It deserves its own
// check because an empty Bytes may hand out a null data pointer.
TEST(HMACSHA1Test, RFC2202VectorsAndEmptyKey) {
  EXPECT_EQ(StringExtra::hexStringWithData(*HMACSHA1::digestForKey(Bytes(20, 0x0b), bytesFromString("Hi There"))),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(StringExtra::hexStringWithData(
                *HMACSHA1::digestForKey(bytesFromString("Jefe"), bytesFromString("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // python3: hmac.new(b"", b"", "sha1").hexdigest()
  EXPECT_EQ(StringExtra::hexStringWithData(*HMACSHA1::digestForKey({}, {})),
            "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  EXPECT_EQ(StringExtra::hexStringWithData(*HMACSHA256::digestForKey({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(MD5HashTest, RFC1321VectorsInBase64) {
  struct Case {
    std::string message;
    std::string md5hex;
  };
  // The last two messages, of 62 and 80 bytes, need a second 64-byte block once the padding is
  // added; the shorter ones fit into one.
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    auto b64 = MD5Hash::hashDataBase64Encode(bytesFromString(c.message));
    VOG_ASSERT_OK(b64);
    // 16 digest bytes are five groups of three and one byte over, so six groups of four
    // characters, the last ending in two padding signs.
    EXPECT_EQ(b64->size(), 24u);
    EXPECT_TRUE(b64->ends_with("=="));
    EXPECT_EQ(*b64, Base64::encodeBase64(hex(c.md5hex))) << c.message;
  }
  // A literal, because the loop builds its expected text with the project's own Base64 encoder and
  // would miss an error shared by both sides.
  EXPECT_EQ(*MD5Hash::hashDataBase64Encode(bytesFromString("abc")), "kAFQmDzST7DWlj99KOF/cg==");
}

TEST(Base64Test, RFC4648VectorsBothWays) {
  // Lengths 0 to 6 go through each remainder of three twice: one byte over gives two padding
  // signs, two bytes over give one, none gives none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64::encodeBase64(plain), encoded);
    EXPECT_EQ(stringFromBytes(Base64::decodeBase64(encoded)), plain) << encoded;
  }
  // Every byte value and the two last alphabet characters.
  Bytes all(256);
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
  // end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = Base64::encodeBase64(all);
  // These two stand for the values 62 and 63, where Base64 variants differ, so the test first
  // makes sure that the round trip really uses them.
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(Base64::decodeBase64(text), all);
}

TEST(Base64Test, LongInputHasNoLineBreaksAndMatchesPython) {
  Bytes data(100000);
  // Keeps the low byte of a scaled index: varied data that is the same on every run, without a
  // random source.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  const std::string text = Base64::encodeBase64(data);
  // The integer division rounds up to whole groups: 100002 / 3 is 33334, times 4 is 133336
  // characters. A line break anywhere would already make the text longer.
  EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);

  test::ScratchDir dir;
  {
    // The temporary stream closes at the end of the statement, so all bytes are in the file before
    // python reads it.
    std::ofstream(dir / "in", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  int status = -1;
  // Python writes through sys.stdout.write because print would add a line end and the texts could
  // never be equal.
  const std::string py = test::runCommand(
      "/usr/bin/python3 -c 'import base64,sys; "
      "sys.stdout.write(base64.b64encode(open(sys.argv[1],\"rb\").read()).decode())' " +
          test::shellQuoted((dir / "in").string()),
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(text, py);
}

TEST(Base64Test, LenientDecoding) {
  struct Case {
    std::string name;
    std::string text;
    Bytes expected;
  };
  // Two cases traced: in "Zm9vZ!xx" the second group starts with Z = 25, and 25 << 2 is 100, the
  // letter d; the bad second character adds nothing and ends the decoding. In "!m8=" the bad first
  // character counts as 0, m is 38 and 8 is 60, so the bytes are 38 >> 4 = 0x02 and (6 << 4) | (60
  // >> 2) = 0x6F. A bad character therefore has a different effect depending on its place in the
  // group.
  const std::vector<Case> cases = {
      {"four bytes, two padding characters", "AAECAw==", {0, 1, 2, 3}},
      {"line feed after every group", "AAEC\nAw==", {0, 1, 2, 3}},
      {"CR LF after every group", "Zm9v\r\nYmFy\r\n", bytesFromString("foobar")},
      {"third place padding keeps one byte", "Zg==", bytesFromString("f")},
      {"fourth place padding keeps two bytes", "Zm8=", bytesFromString("fo")},
      {"invalid second character ends with the first byte", "Zm9vZ!xx", bytesFromString("food")},
      {"missing fourth character keeps two bytes", "Zm8", bytesFromString("fo")},
      {"invalid first character counts as zero", "!m8=", {0x02, 0x6F}},
      {"data after padding is not read", "Zg==Zm9v", bytesFromString("f")},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64::decodeBase64(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace vog
