/*
 * Checks the load arithmetic on fixed samples, then runs the machine queries against the real
 * computer. Since the real figures differ from one machine to the next, those tests check bounds
 * and how the figures relate to each other, not exact values.
 */
#include "internal/sys/sysinfo.h"

#include <gtest/gtest.h>

#include <cctype>

namespace orvid::sys {
namespace {

TEST(SysInfoLoad, BetweenSamples) {
  struct Case {
    CpuTimes before, after;
    std::optional<double> want;
  };
  const Case cases[] = {
      {{100, 100}, {175, 125}, 25.0},  // 75 idle, 25 busy
      {{0, 0}, {0, 40}, 100.0},           {{0, 0}, {40, 0}, 0.0},
      {{50, 50}, {50, 50}, std::nullopt},  // no time passed
      {{50, 50}, {10, 60}, std::nullopt},  // counters went back
  };
  // Presence is compared first, so that got and want are both set when they are dereferenced.
  for (const auto& c : cases) {
    auto got = LoadBetween(c.before, c.after);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.after.idle << "/" << c.after.busy;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST(SysInfoLoad, MeasuresSincePreviousCall) {
  // The first call measures from process start, so it has a value unless the
  // clock has not moved at all.
  auto first = CpuLoadPercent();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  volatile std::uint64_t spin = 0;
  // The volatile counter keeps the compiler from dropping the loop, which has to use up measurable
  // processor time.
  for (int i = 0; i < 50'000'000; ++i) spin = spin + i;
  auto second = CpuLoadPercent();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // Two levels: the outer result says the counters could be read, the inner optional that time has
  // passed.
  ASSERT_TRUE(second->has_value()) << "processor time passed while spinning";
  EXPECT_GE(**second, 0.0);
  EXPECT_LE(**second, 100.0);
}

// The real machine (Linux natively, Wine's Win32 cross-built).
TEST(SysInfoMachine, ReadsPlausibleFigures) {
  auto host = HostName();
  ASSERT_TRUE(host.has_value()) << host.error().text();
  EXPECT_FALSE(host->empty());

  auto os = ReadOsVersion();
  ASSERT_TRUE(os.has_value()) << os.error().text();
  EXPECT_FALSE(os->product_name.empty());
  EXPECT_GT(os->major, 0u);

  auto guid = MachineGuid();
  ASSERT_TRUE(guid.has_value()) << guid.error().text();
  // 32 digits and 4 hyphens.
  EXPECT_EQ(guid->size(), 36u) << *guid;

  auto uptime = UptimeSeconds();
  ASSERT_TRUE(uptime.has_value()) << uptime.error().text();

  auto packages = ListProcessorPackages();
  ASSERT_TRUE(packages.has_value()) << packages.error().text();
  ASSERT_FALSE(packages->empty());
  EXPECT_GT(packages->front().logical, 0);

  auto process = ProcessProcessorCount();
  auto logical = LogicalProcessorCount();
  auto physical = PhysicalCoreCount();
  ASSERT_TRUE(process.has_value()) << process.error().text();
  ASSERT_TRUE(logical.has_value()) << logical.error().text();
  ASSERT_TRUE(physical.has_value()) << physical.error().text();
  // Affinity can only narrow the set of processors, and a core has at least one logical processor.
  EXPECT_LE(*process, *logical);
  EXPECT_LE(*physical, *logical);
  EXPECT_LE(packages->front().logical, *logical);

  auto mem = ReadMemoryStatus();
  ASSERT_TRUE(mem.has_value()) << mem.error().text();
  // 64 << 20 is 64 MiB.
  EXPECT_GT(mem->total, 64ull << 20);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_LE(mem->load_pct, 100u);

  auto listing = ListVolumes();
  ASSERT_TRUE(listing.has_value()) << listing.error().text();
  ASSERT_FALSE(listing->volumes.empty());
  // A single volume may have no readable size, such as an empty drive, but at least one must.
  bool sized = false;
  for (const auto& v : listing->volumes) {
    EXPECT_FALSE(v.fstype.empty()) << v.mount;
    if (auto space = ReadVolumeSpace(v.mount); space && space->total > 0) {
      EXPECT_LE(space->free, space->total) << v.mount;
      sized = true;
    }
  }
  EXPECT_TRUE(sized);
}

TEST(SysInfoMachine, MissingVolumeIsAnError) {
#ifdef _WIN32
  const char* mount = "C:\\no\\such\\folder\\here";
#else
  const char* mount = "/no/such/folder/here";
#endif
  // The folder does not exist, so the query must fail rather than report zero sizes.
  EXPECT_FALSE(ReadVolumeSpace(mount).has_value());
}

}  // namespace
}  // namespace orvid::sys
