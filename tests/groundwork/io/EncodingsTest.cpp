// The seven value encodings against python3's struct module as an independent
// peer: python packs the example values and we read them; we write them and
// python unpacks them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/DataIO.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/DoubleIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/NSErrorIO.h"
#include "groundwork/io/StringIO.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// In this script, s packs an optional string as a 0 byte for none, or a 1 byte, an eight-byte
// big-endian length and the bytes. rs reverses that and also returns the offset after the string,
// so that fields can be read in a row. The asserts in unpack check that a record has no surplus
// bytes; a failed one ends python with a non-zero status, which the test checks. The raw literal
// passes escapes such as \x00 to python unchanged.
const char* kPeer = R"PY(
import struct, sys
def s(b): return b'\x00' if b is None else b'\x01' + struct.pack('>Q', len(b)) + b
def rs(buf, i):
    if buf[i] == 0: return None, i + 1
    (n,) = struct.unpack_from('>Q', buf, i + 1)
    return buf[i + 9:i + 9 + n].decode(), i + 9 + n
packs = {
  'u32': struct.pack('>I', 12345678),
  'i32neg': struct.pack('>i', -2),
  'i64neg1': struct.pack('>q', -1),
  'u64max': struct.pack('>Q', 2**64 - 1),
  'bool2': b'\x02',
  'str': s(b'abc'),
  'strnil': s(None),
  'strempty': s(b''),
  'strutf8': s('gr\u00fc\u00dfe \u20ac'.encode()),
  'data': struct.pack('>Q', 3) + b'\x00\x01\xff',
  'date1ms': b'\x01' + struct.pack('>q', 1),
  'dateneg': b'\x01' + struct.pack('>q', -1),
  'datenil': b'\x00',
  'double': s(('%f' % 2.5).encode()),
  'doubleexp': s(b'1e3'),
  'doublebig': s(('%f' % 123456789012345.25).encode()),
  'error': b'\x01' + s(b'SomeDomain') + struct.pack('>q', -4) + s(b'it broke'),
  'errornil': b'\x00',
}
def unpack(kind, buf):
    if kind == 'u32': return str(struct.unpack('>I', buf)[0])
    if kind == 'i32': return str(struct.unpack('>i', buf)[0])
    if kind == 'i64': return str(struct.unpack('>q', buf)[0])
    if kind == 'u64': return str(struct.unpack('>Q', buf)[0])
    if kind == 'bool': return str(struct.unpack('>?', buf)[0])
    if kind == 'str':
        v, i = rs(buf, 0); assert i == len(buf); return repr(v)
    if kind == 'data':
        (n,) = struct.unpack_from('>Q', buf); assert 8 + n == len(buf); return buf[8:].hex()
    if kind == 'date':
        if buf == b'\x00': return 'None'
        assert buf[0] == 1 and len(buf) == 9; return str(struct.unpack_from('>q', buf, 1)[0])
    if kind == 'double':
        v, i = rs(buf, 0); assert i == len(buf); return v + ' ' + repr(float(v))
    if kind == 'error':
        if buf == b'\x00': return 'None'
        d, i = rs(buf, 1); (c,) = struct.unpack_from('>q', buf, i); t, j = rs(buf, i + 8)
        assert j == len(buf); return '%s %d %s' % (d, c, t)
if sys.argv[1] == 'pack':
    for k, v in packs.items(): print(k, v.hex())
else:
    for line in sys.stdin:
        name, kind, hx = line.split()
        print(name, unpack(kind, bytes.fromhex(hx if hx != '-' else '')))
)PY";

// Empty input becomes "-" because the peer splits each line at whitespace and expects three
// fields; an empty third field would vanish. The script turns "-" back into no bytes.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s.empty() ? "-" : s;
}

// Takes two digits at a time and ignores a single leftover character, so the "-" that hex writes
// for empty input also comes back as no bytes.
Bytes unhex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Every test gets a new fixture, and with it its own scratch directory and copy of the script.
class EncodingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
    // script before any test runs it.
    std::ofstream(dir_ / "peer.py") << kPeer;
  }
  std::string peer() const { return "/usr/bin/python3 " + test::shellQuoted((dir_ / "peer.py").string()); }
  test::ScratchDir dir_;
};

// Gives the same text as the script's error branch, domain, code and message separated by spaces
// or "None", so both directions can share expected strings.
std::string errorText(const std::optional<Error>& e) {
  return e ? e->domain() + " " + std::to_string(e->code()) + " " + e->localizedDescription() : "None";
}

// Each python-packed record is read by our reader; the text is what we read.
TEST_F(EncodingsTest, ReadsWhatPythonPacks) {
  using Reader = std::function<std::string(BufferedInputStream&)>;
  // Strips the Result and leaves any optional inside for the caller to handle. It uses EXPECT
  // because a fatal gtest ASSERT works only in functions returning void.
  auto value = [](auto r) {
    EXPECT_TRUE(r.has_value()) << r.error().description();
    return *r;
  };
  // The keys must match the names in the script's packs table, as records are looked up by name
  // and not by order. Some rows pin lenient reading: a boolean byte of 2 counts as true, and the
  // double text "1e3" reads as 1000 and is printed as "1000.000000".
  const std::map<std::string, std::pair<Reader, std::string>> cases = {
      {"u32", {[&](auto& s) { return std::to_string(value(IntegerIO::readUInt32(s))); }, "12345678"}},
      {"i32neg", {[&](auto& s) { return std::to_string(value(IntegerIO::readInt32(s))); }, "-2"}},
      {"i64neg1", {[&](auto& s) { return std::to_string(value(IntegerIO::readInt64(s))); }, "-1"}},
      {"u64max", {[&](auto& s) { return std::to_string(value(IntegerIO::readUInt64(s))); }, "18446744073709551615"}},
      {"bool2", {[&](auto& s) { return std::string(value(BooleanIO::read(s)) ? "YES" : "NO"); }, "YES"}},
      {"str", {[&](auto& s) { return value(StringIO::read(s)).value_or("nil"); }, "abc"}},
      {"strnil", {[&](auto& s) { return value(StringIO::read(s)).value_or("nil"); }, "nil"}},
      {"strempty", {[&](auto& s) { return "[" + value(StringIO::read(s)).value_or("nil") + "]"; }, "[]"}},
      {"strutf8", {[&](auto& s) { return value(StringIO::read(s)).value_or("nil"); }, "gr\u00fc\u00dfe \u20ac"}},
      {"data", {[&](auto& s) { return hex(value(DataIO::read(s))); }, "0001ff"}},
      {"date1ms", {[&](auto& s) { return std::to_string(value(DateIO::read(s))->millisSince1970()); }, "1"}},
      {"dateneg", {[&](auto& s) { return std::to_string(value(DateIO::read(s))->millisSince1970()); }, "-1"}},
      {"datenil", {[&](auto& s) { return std::string(value(DateIO::read(s)) ? "date" : "nil"); }, "nil"}},
      {"double", {[&](auto& s) { return DoubleIO::textOf(value(DoubleIO::read(s))); }, "2.500000"}},
      {"doubleexp", {[&](auto& s) { return DoubleIO::textOf(value(DoubleIO::read(s))); }, "1000.000000"}},
      {"doublebig", {[&](auto& s) { return DoubleIO::textOf(value(DoubleIO::read(s))); }, "123456789012345.250000"}},
      {"error", {[&](auto& s) { return errorText(value(NSErrorIO::read(s))); }, "SomeDomain -4 it broke"}},
      {"errornil", {[&](auto& s) { return errorText(value(NSErrorIO::read(s))); }, "None"}},
  };
  // Starting at -1 keeps the check below from passing if the status is never filled in.
  int status = -1;
  std::istringstream lines(test::runCommand(peer() + " pack", &status));
  ASSERT_EQ(status, 0);
  std::size_t seen = 0;
  // Splitting at whitespace works because each packed record has at least one byte and so a
  // non-empty hex field.
  for (std::string name, hx; lines >> name >> hx;) {
    SCOPED_TRACE(name);
    auto it = cases.find(name);
    ASSERT_NE(it, cases.end());
    DataInputStream dis(unhex(hx), name);
    BufferedInputStream bis(dis);
    EXPECT_EQ(it->second.first(bis), it->second.second);
    std::uint8_t extra;
    // A correct value is not enough: a reader that stops early would leave the next field of a
    // real stream misaligned.
    EXPECT_EQ(*bis.read(&extra, 1), 0) << "reader left bytes unread";
    ++seen;
  }
  // Names from the script are unique and each was found in the map, so equal counts mean that no
  // case was skipped.
  EXPECT_EQ(seen, cases.size());
}

// Our writers, both to a buffer and to a stream, give the same bytes, and
// python unpacks them to the expected values.
TEST_F(EncodingsTest, PythonUnpacksWhatWeWrite) {
  // The kind picks the branch of the script's unpack function. Neither name nor kind may contain a
  // space, since the script splits its input lines at whitespace.
  struct Case {
    std::string name, kind;
    std::function<void(Bytes&)> toBuffer;
    std::function<Result<void>(BufferedOutputStream&)> toStream;
    std::string expected;
  };
  Error richError("SomeDomain", -4, "it broke");
  // The extra user info must not reach the stored form: the expected text has only domain, code
  // and message, and the script rejects any bytes after them.
  richError = richError.withUserInfo(kErrorMessageKey, std::string("lost on the way"));
  // Several values are chosen to expose a specific mistake. 0x0102030405060708 has eight different
  // bytes, so any wrong byte order changes the number. 0.0015 and -0.0015 seconds are 1.5
  // milliseconds either side of zero and come out as 1 and -1, so the fraction is cut toward zero,
  // where rounding down would give -2. 0.0000004 is lost altogether because doubles are stored as
  // text with six decimals.
  const std::vector<Case> cases = {
      {"u32", "u32", [](Bytes& b) { IntegerIO::writeUInt32(12345678, b); },
       [](auto& s) { return IntegerIO::writeUInt32(12345678, s); }, "12345678"},
      {"i32", "i32", [](Bytes& b) { IntegerIO::writeInt32(-2, b); },
       [](auto& s) { return IntegerIO::writeInt32(-2, s); }, "-2"},
      {"i64", "i64", [](Bytes& b) { IntegerIO::writeInt64(-1, b); },
       [](auto& s) { return IntegerIO::writeInt64(-1, s); }, "-1"},
      {"u64", "u64", [](Bytes& b) { IntegerIO::writeUInt64(0x0102030405060708ULL, b); },
       [](auto& s) { return IntegerIO::writeUInt64(0x0102030405060708ULL, s); }, "72623859790382856"},
      {"bool", "bool", [](Bytes& b) { BooleanIO::write(true, b); },
       [](auto& s) { return BooleanIO::write(true, s); }, "True"},
      {"str", "str", [](Bytes& b) { StringIO::write("abc", b); },
       [](auto& s) { return StringIO::write("abc", s); }, "'abc'"},
      {"strnil", "str", [](Bytes& b) { StringIO::write(std::nullopt, b); },
       [](auto& s) { return StringIO::write(std::nullopt, s); }, "None"},
      {"strempty", "str", [](Bytes& b) { StringIO::write("", b); },
       [](auto& s) { return StringIO::write("", s); }, "''"},
      // Text after a U+0000 is not part of the stored form.
      {"strzero", "str", [](Bytes& b) { StringIO::write(std::string("ab\0cd", 5), b); },
       [](auto& s) { return StringIO::write(std::string("ab\0cd", 5), s); }, "'ab'"},
      {"data", "data", [](Bytes& b) { DataIO::write(Bytes{0, 1, 255}, b); },
       [](auto& s) { return DataIO::write(Bytes{0, 1, 255}, s); }, "0001ff"},
      {"dataempty", "data", [](Bytes& b) { DataIO::write(Bytes{}, b); },
       [](auto& s) { return DataIO::write(Bytes{}, s); }, ""},
      {"date1ms", "date", [](Bytes& b) { DateIO::write(Date::fromSeconds(0.0015), b); },
       [](auto& s) { return DateIO::write(Date::fromSeconds(0.0015), s); }, "1"},
      {"dateneg", "date", [](Bytes& b) { DateIO::write(Date::fromSeconds(-0.0015), b); },
       [](auto& s) { return DateIO::write(Date::fromSeconds(-0.0015), s); }, "-1"},
      {"datenil", "date", [](Bytes& b) { DateIO::write(std::nullopt, b); },
       [](auto& s) { return DateIO::write(std::nullopt, s); }, "None"},
      {"double", "double", [](Bytes& b) { DoubleIO::write(2.5, b); },
       [](auto& s) { return DoubleIO::write(2.5, s); }, "2.500000 2.5"},
      {"doubletiny", "double", [](Bytes& b) { DoubleIO::write(0.0000004, b); },
       [](auto& s) { return DoubleIO::write(0.0000004, s); }, "0.000000 0.0"},
      {"doubleneg", "double", [](Bytes& b) { DoubleIO::write(-1e20, b); },
       [](auto& s) { return DoubleIO::write(-1e20, s); }, "-100000000000000000000.000000 -1e+20"},
      {"error", "error", [&](Bytes& b) { NSErrorIO::write(richError, b); },
       [&](auto& s) { return NSErrorIO::write(richError, s); }, "SomeDomain -4 it broke"},
      {"errornil", "error", [](Bytes& b) { NSErrorIO::write(std::nullopt, b); },
       [](auto& s) { return NSErrorIO::write(std::nullopt, s); }, "None"},
  };
  std::ofstream in(dir_ / "in.txt");
  for (const auto& c : cases) {
    Bytes viaBuffer, viaStream;
    c.toBuffer(viaBuffer);
    {
      BufferedOutputStream bos(viaStream);
      VOG_ASSERT_OK(c.toStream(bos)) << c.name;
      // Without the flush, bytes could still be waiting in the stream's buffer and viaStream would
      // compare as too short.
      VOG_ASSERT_OK(bos.flush());
    }
    EXPECT_EQ(viaBuffer, viaStream) << c.name;
    in << c.name << " " << c.kind << " " << hex(viaBuffer) << "\n";
  }
  // The file must be complete on disk before python reads it, so it is closed here and not left to
  // the destructor.
  in.close();
  int status = -1;
  std::istringstream out(
      test::runCommand(peer() + " unpack < " + test::shellQuoted((dir_ / "in.txt").string()), &status));
  ASSERT_EQ(status, 0);
  std::size_t i = 0;
  // Whole lines are read because results can contain spaces, as "it broke" does, or be empty: the
  // line for dataempty ends in the space after its name. The script answers in input order, so the
  // index alone pairs a line with its case.
  for (std::string line; std::getline(out, line); ++i) {
    ASSERT_LT(i, cases.size());
    EXPECT_EQ(line, cases[i].name + " " + cases[i].expected);
  }
  // Catches output that stops early, which the loop by itself would accept.
  EXPECT_EQ(i, cases.size());
}

// Fixes the bytes without the peer. 12345678 is 0x00BC614E, written high byte first. The string is
// the presence byte 01, the length 3 in eight bytes, then 61 62 63. The writers append, so b has
// to be cleared in between.
TEST_F(EncodingsTest, ExampleBytesAreExact) {
  Bytes b;
  IntegerIO::writeUInt32(12345678, b);
  EXPECT_EQ(hex(b), "00bc614e");
  b.clear();
  StringIO::write("abc", b);
  EXPECT_EQ(hex(b), "010000000000000003616263");
}

// Builds a string record without its text: the presence byte and eight length bytes, nine in all.
// Tests can thus announce huge lengths without allocating them.
Bytes stringHeader(std::uint64_t len) {
  Bytes b{1};
  IntegerIO::writeUInt64(len, b);
  return b;
}

TEST_F(EncodingsTest, LengthLimits) {
  // Exactly 0x80000000 passes the limit check (the stream then ends early);
  // one more is an absurd string length.
  {
    DataInputStream dis(stringHeader(0x80000000ULL), "limit");
    BufferedInputStream bis(dis);
    auto r = StringIO::read(bis);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isErrorWithDomain("BufferedInputStreamErrorDomain", -4)) << r.error().description();
  }
  {
    DataInputStream dis(stringHeader(0x80000001ULL), "limit");
    BufferedInputStream bis(dis);
    auto r = StringIO::read(bis);
    ASSERT_FALSE(r.has_value());
    // The string reader reports the excess with its own code, -28, and names the stream. DataIO
    // below fails with -1, the code readExactly gives for an absurd length.
    EXPECT_TRUE(r.error().isErrorWithDomain("InputStreamErrorDomain", -28));
    EXPECT_EQ(r.error().description(),
              "absurd string length 2147483649 in [StringIO newString:] from <BufferedInputStream <DataInputStream: 9 "
              "bytes: limit>>");
  }
  {
    Bytes b;
    // Data has no presence byte, so the length alone forms the header here and stringHeader would
    // not fit.
    IntegerIO::writeUInt64(0x80000001ULL, b);
    DataInputStream dis(b, "data");
    BufferedInputStream bis(dis);
    auto r = DataIO::read(bis);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isErrorWithDomain("InputStreamErrorDomain", -1));
  }
}

TEST_F(EncodingsTest, OddInputs) {
  // Invalid UTF-8 gives no string, and the read still succeeds.
  Bytes bad = stringHeader(2);
  // 0xC3 opens a two-byte sequence and needs a continuation byte from 0x80 to 0xBF; 0x28 is a
  // plain parenthesis.
  bad.insert(bad.end(), {0xC3, 0x28});
  // A nil double string and nil error fields are refused.
  Bytes nilDouble{0};
  // The 1 says that an error follows and the 0 that its domain is nil. Code and message are then
  // added properly, so the record is complete and the nil domain is the only reason to refuse it.
  Bytes nilDomain{1, 0};
  IntegerIO::writeInt64(5, nilDomain);
  StringIO::write("d", nilDomain);
  // Truncated Int64.
  Bytes shortInt{0, 0, 0};

  auto stream = [](const Bytes& b) { return std::make_unique<BufferedInputStream>(std::make_unique<DataInputStream>(b, "x")); };
  auto s = stream(bad);
  auto str = StringIO::read(*s);
  VOG_ASSERT_OK(str);
  // The two layers differ: the Result is fine because the bytes were read, while the optional
  // inside is empty.
  EXPECT_FALSE(str->has_value());

  s = stream(nilDouble);
  auto d = DoubleIO::read(*s);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().isErrorWithDomain("DoubleIOErrorDomain", -1));
  EXPECT_EQ(d.error().description(), "nil string; expected a double");

  s = stream(nilDomain);
  auto e = NSErrorIO::read(*s);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().description(), "nil domain");

  // Three of the eight bytes are there, so the reader must report the early end and not build a
  // number from a part.
  s = stream(shortInt);
  auto i = IntegerIO::readInt64(*s);
  ASSERT_FALSE(i.has_value());
  EXPECT_TRUE(i.error().isErrorWithDomain("BufferedInputStreamErrorDomain", -4));
}

// Parsing takes the longest number at the start, after optional spaces and a sign, and ignores the
// rest: "12abc" gives 12. Text without a number gives 0, not an error. Values too large become
// HUGE_VAL and those too small become 0.
TEST_F(EncodingsTest, DoubleTextParsing) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"2.500000", 2.5}, {"1e3", 1000}, {"  +4.25", 4.25}, {"-0.5", -0.5}, {"abc", 0}, {"", 0},
      {"12abc", 12},     {"1e999", HUGE_VAL}, {"1e-999", 0}, {"--1", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(DoubleIO::valueOf(text), value) << text;
  // 1e300 has 301 digits before the point; the other 7 characters are the point and six decimals.
  // The text must not be cut to a fixed small buffer.
  EXPECT_EQ(DoubleIO::textOf(1e300).size(), 301u + 7u);
}

}  // namespace
}  // namespace vog
