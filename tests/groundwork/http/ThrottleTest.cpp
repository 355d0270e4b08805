// The throttle's arithmetic with a fake clock, sleeper and counter source, and
// the interface-counter reader over real and sample /proc/net/dev texts.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "groundwork/http/ConnectionSleeper.h"
#include "groundwork/http/NetMonitor.h"
#include "groundwork/http/Sysctl.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// Checks how long a transfer pauses to hold a fixed rate or to yield to other network traffic,
// without any real waiting. A fake world supplies the clock, the sleep function and the byte
// counters through one environment. The tests set time and inbound bytes by hand, call the sleeper
// or its monitor, then compare recorded sleeps and factors with worked values. Steps within a test
// build on each other, because the monitor remembers its last sample and when it last saw other
// traffic. The last test feeds text to the counter parser instead.
struct FakeWorld {
  double now = 1000;
  std::uint64_t bytesIn = 0;
  bool countersFail = false;
  int counterReads = 0;
  std::vector<double> sleeps;

  // The lambdas capture this, so the world must stay in place and outlive each sleeper or monitor
  // built from it. The tests declare it first for that reason.
  ThrottleEnvironment env() {
    return ThrottleEnvironment{
        .now = [this] { return now; },
        .sleep =
            [this](double s) {
              sleeps.push_back(s);
              // Sleeping moves the clock, so code that reads the time after a pause sees the pause
              // as elapsed.
              now += s;
            },
        .counters = [this]() -> Result<NetworkCounters> {
          // Counted before the failure check, so failed reads count too.
          ++counterReads;
          if (countersFail) return fail(kUnixErrorDomain, 5, "sysctl: Input/output error");
          return NetworkCounters{bytesIn, 0};
        },
    };
  }
};

TEST(ConnectionSleeperTest, FixedRateTable) {
  struct Case {
    const char* what;
    std::int32_t type;
    std::uint64_t kbps;
    double secondsAfterFirst;
    std::uint64_t bytes;
    std::vector<double> expectedSleeps;
    double expectedLastReceivedAfterFirst;  // relative to the first call
  };
  // At 100 KB/s, 1,000,000 bytes are due 10 s after the first call. Arriving after 2 s leaves 8 s
  // to sleep. Arriving after 20 s sleeps nothing, yet the recorded time becomes 10 rather than 20,
  // so the 10 s of lateness count towards later bytes. With no limit the recorded time is simply
  // the current time.
  const Case cases[] = {
      {"1 MB in 2 s at 100 KB/s sleeps the missing 8 s", 2, 100, 2, 1'000'000, {8.0}, 10},
      {"1 MB after 20 s at 100 KB/s carries 10 s forward", 2, 100, 20, 1'000'000, {}, 10},
      {"exact pace sleeps nothing", 2, 100, 10, 1'000'000, {}, 10},
      {"rate 0 means no limit", 2, 0, 1, 1'000'000, {}, 1},
      {"type none never sleeps", 0, 100, 1, 1'000'000, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld w;
    ConnectionSleeper sleeper(w.env());
    HTTPThrottle t(c.type, c.kbps);
    const double first = w.now;
    sleeper.sleepWithBytesTransmittedThisTime(1'000'000, t);  // the first call only records the time
    EXPECT_TRUE(w.sleeps.empty());
    EXPECT_DOUBLE_EQ(sleeper.lastReceivedTime(), first);
    w.now += c.secondsAfterFirst;
    sleeper.sleepWithBytesTransmittedThisTime(c.bytes, t);
    ASSERT_EQ(w.sleeps.size(), c.expectedSleeps.size());
    for (size_t i = 0; i < w.sleeps.size(); ++i) EXPECT_NEAR(w.sleeps[i], c.expectedSleeps[i], 1e-9);
    EXPECT_NEAR(sleeper.lastReceivedTime() - first, c.expectedLastReceivedAfterFirst, 1e-9);
  }
}

TEST(ConnectionSleeperTest, AutomaticBacksOffWhileOtherTrafficIsSeenAndRecovers) {
  FakeWorld w;
  ConnectionSleeper sleeper(w.env());
  const int readsAfterCreation = w.counterReads;
  const HTTPThrottle automatic(HTTPThrottle::kAutomatic, 0);
  const double t0 = w.now;
  // The first call is the monitor's first sample: factor 1, no counter read.
  sleeper.sleepWithBytesTransmittedThisTime(100'000, automatic);
  EXPECT_EQ(w.counterReads, readsAfterCreation);
  EXPECT_TRUE(w.sleeps.empty());

  // Quiet network: inbound at most 30 % of our 100,000 B/s after the 300-byte slack.
  w.now = t0 + 1;
  w.bytesIn += 30'300;
  sleeper.sleepWithBytesTransmittedThisTime(100'000, automatic);
  EXPECT_TRUE(w.sleeps.empty());

  // Other traffic just seen: factor 0.0001, the sleep is capped at 0.5 s.
  w.now = t0 + 2;
  // One second at factor 0.0001 would stretch to about 10,000 s, which is why the cap decides the
  // result here.
  w.bytesIn += 500'000;
  sleeper.sleepWithBytesTransmittedThisTime(100'000, automatic);
  EXPECT_EQ(w.sleeps, std::vector<double>{0.5});

  // 4 s after it was seen the factor is 0.5: 0.2 s elapsed sleeps 0.2 s more.
  w.sleeps.clear();
  w.now = t0 + 5.8;
  sleeper.sleepWithBytesTransmittedThisTime(0, HTTPThrottle());  // only records the time
  w.now = t0 + 6.0;
  // Traffic was seen at t0 + 2, so the factor is 4/8 = 0.5, and 0.2 / 0.5 - 0.2 leaves 0.2 s to
  // sleep.
  sleeper.sleepWithBytesTransmittedThisTime(20'000, automatic);
  ASSERT_EQ(w.sleeps.size(), 1u);
  EXPECT_NEAR(w.sleeps[0], 0.2, 1e-9);
}

TEST(NetMonitorTest, FactorTable) {
  FakeWorld w;
  auto m = NetMonitor::create(w.env());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sample(1000), 1.0);  // first sample: no counter read
  EXPECT_EQ(w.counterReads, 1);

  struct Step {
    const char* what;
    double advance;
    std::uint64_t inbound;
    double ownRate;
    double expectedFactor;
  };
  // The steps share one monitor, so order matters. At an own rate of 1000 B/s the threshold is 300
  // + 30 % of 1000 = 600 bytes for one second. After the burst the factor grows as seconds since
  // it divided by 8: 2/8, 6/8, then 8/8.
  const Step steps[] = {
      {"quiet: 300 B of slack is not traffic", 1, 300, 1000, 1.0},
      {"exactly at the threshold is quiet", 1, 600, 1000, 1.0},
      {"an own rate of 0 never sees other traffic", 1, 1'000'000, 0, 1.0},
      {"traffic just seen", 1, 10'000, 1000, 0.0001},
      {"2 s later", 2, 0, 1000, 0.25},
      {"6 s later", 4, 0, 1000, 0.75},
      {"8 s later: full speed", 2, 0, 1000, 1.0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    w.now += s.advance;
    w.bytesIn += s.inbound;
    EXPECT_NEAR(m->sample(s.ownRate), s.expectedFactor, 1e-9);
  }
  // A counter that went down only skips the test for that interval.
  w.now += 1;
  // An unsigned subtraction here would wrap to a huge inbound count and look like heavy traffic.
  w.bytesIn = 0;
  EXPECT_EQ(m->sample(1000), 1.0);
  // Unreadable counters: factor 1.
  w.countersFail = true;
  w.now += 1;
  EXPECT_EQ(m->sample(1000), 1.0);
}

TEST(NetMonitorTest, UnreadableCountersAtCreationMakeAutomaticSleepHalfASecond) {
  FakeWorld w;
  w.countersFail = true;
  EXPECT_EQ(NetMonitor::create(w.env()), nullptr);
  ConnectionSleeper sleeper(w.env());
  const HTTPThrottle automatic(HTTPThrottle::kAutomatic, 0);
  sleeper.sleepWithBytesTransmittedThisTime(10, automatic);
  w.now += 1;
  sleeper.sleepWithBytesTransmittedThisTime(10, automatic);
  // Without a monitor even the first call sleeps, unlike a sleeper whose counters could be read.
  EXPECT_EQ(w.sleeps, (std::vector<double>{0.5, 0.5}));
}

TEST(SysctlTest, SumsEveryInterfaceButLoopback) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo: 5000000     100    0    0    0     0          0         0  5000000     100    0    0    0     0       0          0\n"
      "  eth0: 1234 10 0 0 0 0 0 0 4321 20 0 0 0 0 0 0\n"
      "wlan0:18446744073709551000 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n";
  auto counters = Sysctl::parseProcNetDev(text);
  VOG_ASSERT_OK(counters);
  const std::uint64_t in = counters->bytesIn, out = counters->bytesOut;
  // The sum passes 2^64 and wraps to 618, the same as unsigned arithmetic in the test. The wlan0
  // line also has no space after its colon, and lo's 5,000,000 bytes must not be added.
  EXPECT_EQ(in, 1234u + 18446744073709551000u);
  EXPECT_EQ(out, 4321u + 7u);
  // A line with too few or non-numeric fields fails the whole parse instead of counting as zero.
  EXPECT_FALSE(Sysctl::parseProcNetDev("eth0: 12 x\n"));

  VOG_ASSERT_OK(Sysctl::networkBytesIn());  // the real file parses
}

}  // namespace
}  // namespace vog
